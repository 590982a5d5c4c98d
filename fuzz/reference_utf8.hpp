// An independent UTF-8 decoder for the fuzz targets to check the runner's
// against: a table-driven automaton over byte classes, where the runner scans
// sequence by sequence. Same contract: each maximal ill-formed subpart becomes
// one U+FFFD, valid input comes back unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzref {

inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Byte classes: the ranges Table 3-7 of the Unicode Standard tells apart.
enum ByteClass : std::uint8_t {
    ASCII,      // 00..7F
    CONT_LOW,   // 80..8F
    CONT_MID,   // 90..9F
    CONT_HIGH,  // A0..BF
    LEAD_BAD,   // C0..C1, F5..FF
    LEAD_2,     // C2..DF
    LEAD_E0,
    LEAD_3,  // E1..EC, EE..EF
    LEAD_ED,
    LEAD_F0,
    LEAD_4,  // F1..F3
    LEAD_F4,
    CLASS_COUNT
};

constexpr ByteClass classify(unsigned char byte) {
    if (byte < 0x80) return ASCII;
    if (byte < 0x90) return CONT_LOW;
    if (byte < 0xA0) return CONT_MID;
    if (byte < 0xC0) return CONT_HIGH;
    if (byte < 0xC2) return LEAD_BAD;
    if (byte < 0xE0) return LEAD_2;
    if (byte == 0xE0) return LEAD_E0;
    if (byte == 0xED) return LEAD_ED;
    if (byte < 0xF0) return LEAD_3;
    if (byte == 0xF0) return LEAD_F0;
    if (byte < 0xF4) return LEAD_4;
    if (byte == 0xF4) return LEAD_F4;
    return LEAD_BAD;
}

// States: what the next byte must be. START expects a lead or ASCII.
enum State : std::uint8_t {
    START,
    TAIL_1,    // one more 80..BF
    TAIL_2,    // two more 80..BF
    AFTER_E0,  // A0..BF, then one more
    AFTER_ED,  // 80..9F, then one more
    AFTER_F0,  // 90..BF, then two more
    TAIL_3,    // 80..BF, then two more (after F1..F3)
    AFTER_F4,  // 80..8F, then two more
    STATE_COUNT,
    ACCEPT = STATE_COUNT,  // a character is complete
    REJECT                 // the byte does not continue the sequence
};

inline constexpr auto TRANSITIONS = [] {
    std::array<std::array<State, CLASS_COUNT>, STATE_COUNT> table{};
    for (auto& row : table) row.fill(REJECT);
    table[START] = {ACCEPT,   REJECT, REJECT,   REJECT,   REJECT, TAIL_1,
                    AFTER_E0, TAIL_2, AFTER_ED, AFTER_F0, TAIL_3, AFTER_F4};
    for (const ByteClass cont : {CONT_LOW, CONT_MID, CONT_HIGH}) {
        table[TAIL_1][cont] = ACCEPT;
        table[TAIL_2][cont] = TAIL_1;
        table[TAIL_3][cont] = TAIL_2;
    }
    table[AFTER_E0][CONT_HIGH] = TAIL_1;
    table[AFTER_ED][CONT_LOW] = TAIL_1;
    table[AFTER_ED][CONT_MID] = TAIL_1;
    table[AFTER_F0][CONT_MID] = TAIL_2;
    table[AFTER_F0][CONT_HIGH] = TAIL_2;
    table[AFTER_F4][CONT_LOW] = TAIL_2;
    return table;
}();

// Code points of the decoded text; U+FFFD for each ill-formed subpart.
inline std::vector<char32_t> decode_code_points(std::string_view bytes) {
    std::vector<char32_t> points;
    State state = START;
    char32_t point = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const State next = TRANSITIONS[state][classify(byte)];
        if (next == REJECT) {
            points.push_back(0xFFFD);
            // A byte that breaks a sequence starts afresh; one that cannot
            // start one is consumed with its replacement.
            if (state == START) ++i;
            state = START;
            continue;
        }
        if (state == START) {
            point = byte < 0x80 ? byte
                                : (byte < 0xE0 ? byte & 0x1Fu
                                               : (byte < 0xF0 ? byte & 0x0Fu : byte & 0x07u));
        } else {
            point = (point << 6) | (byte & 0x3Fu);
        }
        ++i;
        if (next == ACCEPT) {
            points.push_back(point);
            state = START;
        } else {
            state = next;
        }
    }
    if (state != START) points.push_back(0xFFFD);
    return points;
}

inline void append_utf8(std::string& into, char32_t point) {
    if (point < 0x80) {
        into += static_cast<char>(point);
    } else if (point < 0x800) {
        into += static_cast<char>(0xC0 | (point >> 6));
        into += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        into += static_cast<char>(0xE0 | (point >> 12));
        into += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        into += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        into += static_cast<char>(0xF0 | (point >> 18));
        into += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        into += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        into += static_cast<char>(0x80 | (point & 0x3F));
    }
}

inline std::string encode(const std::vector<char32_t>& points) {
    std::string text;
    for (const char32_t point : points) append_utf8(text, point);
    return text;
}

inline std::string decode(std::string_view bytes) { return encode(decode_code_points(bytes)); }

// Ends a fuzz run with a readable reason: libFuzzer saves the input.
[[noreturn]] inline void property_failed(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

inline void require(bool holds, const char* what) {
    if (!holds) property_failed(what);
}

}  // namespace fuzzref
