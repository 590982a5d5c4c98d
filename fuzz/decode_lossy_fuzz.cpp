// decode_lossy over arbitrary bytes: the result is valid UTF-8, equals the
// input when the input is valid, and agrees with the reference automaton.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "reference_utf8.hpp"
#include "testrun/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string decoded = testrun::decode_lossy(bytes);
    const std::string expected = fuzzref::decode(bytes);

    fuzzref::require(decoded == expected, "decode_lossy differs from the reference decoder");
    // The reference leaves exactly valid text unchanged.
    fuzzref::require(fuzzref::decode(decoded) == decoded, "decode_lossy produced invalid UTF-8");
    const bool valid = expected == bytes;
    fuzzref::require(testrun::is_valid_utf8(bytes) == valid, "is_valid_utf8 disagrees");
    fuzzref::require(!valid || decoded == bytes, "valid input was changed");
    fuzzref::require(testrun::is_valid_utf8(decoded), "is_valid_utf8 rejects decoded text");
    return 0;
}
