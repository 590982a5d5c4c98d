// The one UTF-8 decoder of the project: the runner's lossy decoding and
// validation, the stand-in hook's texts and payload reader, and the suite's
// transcripts all read bytes through it, so that they agree on every byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace utf8 {

// Every byte after the lead of a well-formed sequence lies in 80..BF; only the
// second one may be held to a narrower range (see Lead).
inline constexpr unsigned char CONTINUATION_LOW = 0x80;
inline constexpr unsigned char CONTINUATION_HIGH = 0xBF;

// What a first byte promises (Unicode's table of well-formed byte sequences).
struct Lead {
    std::uint8_t length;        // of the whole sequence: 1..4, or 0 when no sequence starts so
    unsigned char second_low;   // the range of the second byte, narrower after E0 and F0
    unsigned char second_high;  // (no overlong forms), ED (no surrogates), F4 (<= U+10FFFF)
};

// The lead-byte table: a table rather than code so that a reader that
// streams, byte by byte across buffers, can look up the same answer as one
// that has the whole text.
inline constexpr std::array<Lead, 256> LEADS = [] {
    std::array<Lead, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        Lead lead{0, CONTINUATION_LOW, CONTINUATION_HIGH};
        if (byte < 0x80) {
            lead.length = 1;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            lead.length = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            lead.length = 3;
            if (byte == 0xE0) lead.second_low = 0xA0;
            if (byte == 0xED) lead.second_high = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            lead.length = 4;
            if (byte == 0xF0) lead.second_low = 0x90;
            if (byte == 0xF4) lead.second_high = 0x8F;
        }  // 80..C1 and F5..FF never start a sequence
        table[byte] = lead;
    }
    return table;
}();

constexpr const Lead& lead_of(unsigned char byte) { return LEADS[byte]; }

// One step of decoding.
struct Step {
    bool valid;           // a well-formed sequence starts at the position
    std::size_t length;   // its length; else the maximal ill-formed subpart (>= 1)
    char32_t code_point;  // the character, when valid; 0 otherwise
};

// Decodes the sequence that starts at `at` (< bytes.size()). An ill-formed
// one reports the longest prefix that could still have begun a well-formed
// sequence (at least one byte), the unit that becomes one U+FFFD.
Step decode_step(std::string_view bytes, std::size_t at) noexcept;

// The length of the longest well-formed prefix of `bytes`: all of it when
// `bytes` is valid UTF-8.
std::size_t valid_prefix_length(std::string_view bytes) noexcept;

}  // namespace utf8
