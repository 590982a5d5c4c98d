/*
 * Turns arbitrary bytes into text by two walks over the input, one for versions and one for error
 * reasons. Both ask utf8_sequence_length about the current position: 0 means one byte to escape,
 * anything else a whole sequence to handle together. They keep no state between calls, and empty
 * input gives empty text.
 */
#include "text.hpp"

#include "utf8_decoder.hpp"

namespace vesk {
namespace {

std::string hex_escape(unsigned char byte) {
    constexpr char DIGITS[] = "0123456789ABCDEF";
    return std::string("\\x") + DIGITS[byte >> 4] + DIGITS[byte & 0xF];
}

}  // namespace

// Folds two cases into 0, a position at or past the end and an ill-formed sequence, so callers
// must bound their own loops and step over a bad byte themselves.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
    if (at >= bytes.size()) return 0;
    const utf8::Step step = utf8::decode_step(bytes, at);
    return step.valid ? step.length : 0;
}

std::string recorded_form(std::string_view version) {
    std::string text;
    for (std::size_t at = 0; at < version.size();) {
        const std::size_t length = utf8_sequence_length(version, at);
        if (length == 0) {
            text += hex_escape(static_cast<unsigned char>(version[at]));
            // Moving on by a single byte lets a valid sequence right after a bad byte be kept.
            ++at;
        } else {
            // Doubling keeps the result unambiguous: the byte 0xFF becomes `\xFF`, while those
            // four characters typed out become `\\xFF`.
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
        } else if (length == 2 && lead == 0xC2 &&
                   static_cast<unsigned char>(reason[at + 1]) < 0xA0) {
            // These are valid UTF-8, so both bytes are escaped here: U+0085 becomes `\xC2\x85`.
            piece = hex_escape(lead) +
                    hex_escape(static_cast<unsigned char>(reason[at + 1]));  // a C1 control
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
        // The piece is added whole or not at all, and the dots come on top of the limit: with 998
        // bytes held, a four-byte escape does not fit, and 1001 bytes are returned.
        if (line.size() + piece.size() > MAX_REASON) return line + "...";
        line += piece;
        at += length == 0 ? 1 : length;
    }
    return line;
}

}  // namespace vesk
