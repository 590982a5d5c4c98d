// terminal_safe over arbitrary bytes: what it writes is valid UTF-8 with no
// control character but tab and line feed, no character drawn as nothing
// (a variation selector only right after a character shown as itself), and
// when the input holds no backslash, reading its escapes back gives the input
// byte for byte: nothing is lost, doubled or reordered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "reference_utf8.hpp"
#include "testrun/utf8.hpp"
#include "transcript.hpp"

namespace {

struct Decoded {
    char32_t c;
    std::size_t length;
};

// The code point at the start of valid UTF-8 `text`.
Decoded first_code_point(std::string_view text) {
    const auto byte = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[i]));
    };
    const char32_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    if (lead < 0xE0) return {((lead & 0x1F) << 6) | (byte(1) & 0x3F), 2};
    if (lead < 0xF0) return {((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
    return {((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                (byte(3) & 0x3F),
            4};
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Drawn as nothing, or reordering: what must never be written as itself.
bool must_be_escaped(char32_t c) {
    return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c < 0xA0) || c == 0xAD ||
           c == 0x34F || c == 0x61C || (c >= 0x115F && c <= 0x1160) ||
           (c >= 0x17B4 && c <= 0x17B5) || (c >= 0x180B && c <= 0x180F) ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0x3164 ||
           c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
           (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE007F);
}

bool is_selector(char32_t c) {
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Reads the escapes back: "\xHH" as a byte, "\u{H...}" as a character.
std::string unescaped(std::string_view shown) {
    std::string bytes;
    while (!shown.empty()) {
        if (shown.substr(0, 2) == "\\x" && shown.size() >= 4) {
            bytes += static_cast<char>(std::stoul(std::string(shown.substr(2, 2)), nullptr, 16));
            shown.remove_prefix(4);
        } else if (shown.substr(0, 3) == "\\u{") {
            const std::size_t close = shown.find('}');
            fuzzref::require(close != std::string_view::npos, "an escape that is never closed");
            append_utf8(bytes, static_cast<char32_t>(std::stoul(
                                   std::string(shown.substr(3, close - 3)), nullptr, 16)));
            shown.remove_prefix(close + 1);
        } else {
            bytes += shown.front();
            shown.remove_prefix(1);
        }
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string shown = primer::terminal_safe(bytes);
    fuzzref::require(testrun::is_valid_utf8(shown), "terminal_safe wrote invalid UTF-8");
    for (std::string_view rest = shown; !rest.empty();) {
        const Decoded d = first_code_point(rest);
        fuzzref::require(!must_be_escaped(d.c), "an invisible or control character was written");
        rest.remove_prefix(d.length);
    }
    // Without a backslash in the input, every backslash written starts an
    // escape, so the output reads as escapes and characters written as
    // themselves.
    if (bytes.find('\\') != std::string_view::npos) return 0;
    fuzzref::require(unescaped(shown) == bytes, "the escapes do not read back as the input");
    bool may_select = false;
    for (std::string_view rest = shown; !rest.empty();) {
        if (rest.front() == '\\') {
            rest.remove_prefix(rest[1] == 'x' ? 4 : rest.find('}') + 1);
            may_select = false;
            continue;
        }
        const Decoded d = first_code_point(rest);
        fuzzref::require(!is_selector(d.c) || may_select,
                         "a variation selector was written with nothing to select");
        may_select = !is_selector(d.c) && d.c != '\t' && d.c != '\n';
        rest.remove_prefix(d.length);
    }
    return 0;
}
