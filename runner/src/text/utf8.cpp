// UTF-8 validation and lossy decoding, written by hand because the standard
// library has no decoder that repairs ill-formed input.
#include "testrun/utf8.hpp"

#include <cstddef>

namespace testrun {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

struct Scan {
    bool valid;          // a whole well-formed sequence starts here
    std::size_t length;  // its length, or else the maximal subpart to replace
};

// Examines the sequence that starts at `i` (Unicode's table of well-formed
// byte sequences). An ill-formed one reports the longest prefix that could
// still have begun a well-formed sequence (at least one byte), so that each
// such prefix becomes exactly one U+FFFD.
Scan scan_sequence(std::string_view bytes, std::size_t i) {
    const auto byte_at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte_at(i);
    if (lead < 0x80) return {true, 1};

    std::size_t needed = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
        if (lead == 0xED) second_high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) second_low = 0x90;   // no overlong forms
        if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {false, 1};  // 80..C1 and F5..FF never start a sequence
    }

    std::size_t length = 1;
    for (std::size_t k = 1; k <= needed; ++k) {
        if (i + k >= bytes.size()) return {false, length};
        const unsigned char next = byte_at(i + k);
        const unsigned char low = k == 1 ? second_low : 0x80;
        const unsigned char high = k == 1 ? second_high : 0xBF;
        if (next < low || next > high) return {false, length};
        ++length;
    }
    return {true, length};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Scan scan = scan_sequence(bytes, i);
        if (!scan.valid) return false;
        i += scan.length;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const Scan scan = scan_sequence(bytes, i);
        if (scan.valid) {
            text.append(bytes.substr(i, scan.length));
        } else {
            text.append(REPLACEMENT);
        }
        i += scan.length;
    }
    return text;
}

}  // namespace testrun
