/*
 * Walks UTF-8 text by looking each lead byte up in the shared table and checking the bytes after
 * it against the ranges found there. The prefix scan takes ASCII directly and leaves other bytes
 * to the single-step decoder, stopping at the first ill-formed one.
 */
#include "utf8_decoder.hpp"

namespace utf8 {

Step decode_step(std::string_view bytes, std::size_t at) noexcept {
    const auto byte_at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char first = byte_at(at);
    const Lead& lead = lead_of(first);
    if (lead.length == 1) return {true, 1, first};
    if (lead.length == 0) return {false, 1, 0};

    // The payload bits of the lead: 5, 4 or 3 of them for 2, 3 or 4 bytes.
    char32_t point = first & (0x7Fu >> lead.length);
    // Both the index of the next byte and the count accepted so far, so a failure returns it as
    // is: E2 82 41 stops at 41 with length 2.
    std::size_t length = 1;
    for (; length < lead.length; ++length) {
        if (at + length >= bytes.size()) return {false, length, 0};
        const unsigned char next = byte_at(at + length);
        const unsigned char low = length == 1 ? lead.second_low : CONTINUATION_LOW;
        const unsigned char high = length == 1 ? lead.second_high : CONTINUATION_HIGH;
        if (next < low || next > high) return {false, length, 0};
        point = (point << 6) | (next & 0x3Fu);
    }
    return {true, length, point};
}

std::size_t valid_prefix_length(std::string_view bytes) noexcept {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Plain ASCII is most of what is read; it needs no step.
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        const Step step = decode_step(bytes, at);
        if (!step.valid) break;
        at += step.length;
    }
    return at;
}

}  // namespace utf8
