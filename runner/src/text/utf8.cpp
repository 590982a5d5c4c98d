// UTF-8 validation and lossy decoding, on the project's one decoder
// (utf8/utf8_decoder.hpp), because the standard library has no decoder that
// repairs ill-formed input.
#include "testrun/utf8.hpp"

#include <cstddef>

#include "utf8_decoder.hpp"

namespace testrun {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    return utf8::valid_prefix_length(bytes) == bytes.size();
}

std::string decode_lossy(std::string_view bytes) {
    const std::size_t valid = utf8::valid_prefix_length(bytes);
    if (valid == bytes.size()) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size() + 8);
    text.append(bytes.substr(0, valid));
    // Each maximal ill-formed subpart becomes exactly one U+FFFD.
    for (std::size_t i = valid; i < bytes.size();) {
        const utf8::Step step = utf8::decode_step(bytes, i);
        if (step.valid) {
            text.append(bytes.substr(i, step.length));
        } else {
            text.append(REPLACEMENT);
        }
        i += step.length;
    }
    return text;
}

}  // namespace testrun
