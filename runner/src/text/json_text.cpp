#include "text/json_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

namespace testrun {

// Hand-written: the escaped form is fixed byte for byte, including the
// lower-case \u00xx for DEL, which general-purpose writers do not produce.
void append_json_escaped(std::string& into, std::string_view bytes) {
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case 0x22: into += "\\\""; break;
            case 0x5C: into += "\\\\"; break;
            case 0x08: into += "\\b"; break;
            case 0x09: into += "\\t"; break;
            case 0x0A: into += "\\n"; break;
            case 0x0C: into += "\\f"; break;
            case 0x0D: into += "\\r"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    into += "\\u00";
                    into += HEX_DIGITS[byte >> 4];
                    into += HEX_DIGITS[byte & 0x0F];
                } else {
                    into += c;
                }
        }
    }
}

std::string json_escape(std::string_view bytes) {
    std::string escaped;
    escaped.reserve(bytes.size());
    append_json_escaped(escaped, bytes);
    return escaped;
}

std::string format_shortest_decimal(double value) {
    // Fixed notation without a precision is the shortest round-trip form that
    // never uses an exponent; the buffer holds the longest such form (the
    // smallest subnormal has 1074 fractional digits).
    std::array<char, 1100> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::fixed);
    if (error != std::errc{}) return "0";  // unreachable for finite values
    return std::string(buffer.data(), end);
}

std::string format_seconds(std::chrono::nanoseconds duration) {
    constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;
    const std::int64_t count = duration.count();
    const double seconds = static_cast<double>(count / NANOS_PER_SECOND) +
                           static_cast<double>(count % NANOS_PER_SECOND) / 1e9;
    return format_shortest_decimal(seconds);
}

}  // namespace testrun
