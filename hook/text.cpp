#include "text.hpp"

namespace vesk {
namespace {

std::string hex_escape(unsigned char byte) {
    constexpr char DIGITS[] = "0123456789ABCDEF";
    return std::string("\\x") + DIGITS[byte >> 4] + DIGITS[byte & 0xF];
}

bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t offset) -> unsigned char {
        return at + offset < bytes.size() ? static_cast<unsigned char>(bytes[at + offset]) : 0;
    };
    const unsigned char lead = byte(0);
    if (at >= bytes.size()) return 0;
    if (lead < 0x80) return 1;
    // The second byte's range depends on the lead: it excludes overlong forms,
    // surrogates and code points above U+10FFFF (Unicode table 3-7).
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    std::size_t length = 0;
    if (in_range(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (in_range(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > bytes.size() || !in_range(byte(1), second_low, second_high)) return 0;
    for (std::size_t offset = 2; offset < length; ++offset) {
        if (!in_range(byte(offset), 0x80, 0xBF)) return 0;
    }
    return length;
}

std::string recorded_form(std::string_view version) {
    std::string text;
    for (std::size_t at = 0; at < version.size();) {
        const std::size_t length = utf8_sequence_length(version, at);
        if (length == 0) {
            text += hex_escape(static_cast<unsigned char>(version[at]));
            ++at;
        } else {
            if (version[at] == '\\') {
                text += "\\\\";
            } else {
                text.append(version, at, length);
            }
            at += length;
        }
    }
    return text;
}

std::string one_line(std::string_view reason) {
    std::string line;
    for (std::size_t at = 0; at < reason.size();) {
        const std::size_t length = utf8_sequence_length(reason, at);
        const auto lead = static_cast<unsigned char>(reason[at]);
        std::string piece;
        if (length == 0) {
            piece = hex_escape(lead);
        } else if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(reason[at + 1]) < 0xA0) {
            piece = hex_escape(lead) + hex_escape(static_cast<unsigned char>(reason[at + 1]));  // a C1 control
        } else if (lead == '\n') {
            piece = "\\n";
        } else if (lead == '\r') {
            piece = "\\r";
        } else if (lead == '\t') {
            piece = "\\t";
        } else if (lead == '\\') {
            piece = "\\\\";
        } else if (lead < 0x20 || lead == 0x7F) {
            piece = hex_escape(lead);
        } else {
            piece.assign(reason, at, length);
        }
        if (line.size() + piece.size() > MAX_REASON) return line + "...";
        line += piece;
        at += length == 0 ? 1 : length;
    }
    return line;
}

}  // namespace vesk
