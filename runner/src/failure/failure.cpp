#include "testrun/failure.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "failure/stack_frames.hpp"
#include "testrun/utf8.hpp"
#include "utf8_decoder.hpp"

namespace testrun {
namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

// Characters a reader cannot see or tell apart in a failure text: controls
// (C0, DEL, C1), separators other than the space, invisible format characters
// and private-use code points. A compact selection of the Unicode categories
// Cc, Zs, Zl, Zp, Cf and Co; sorted for binary search.
constexpr CodeRange NON_PRINTABLE[] = {
    {0x0000, 0x001F},    {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},    {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},    {0x205F, 0x206F}, {0x3000, 0x3000}, {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

// Characters that combine with the one before them (the common blocks of the
// categories Mn and Me): shown bare they would decorate the quote or the
// escape before them. Sorted for binary search.
constexpr CodeRange COMBINING[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF},   {0x302A, 0x302F}, {0x3099, 0x309A},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
    const auto* it =
        std::upper_bound(std::begin(ranges), std::end(ranges), c,
                         [](char32_t value, const CodeRange& r) { return value < r.first; });
    return it != std::begin(ranges) && c <= std::prev(it)->last;
}

// Decodes the code point at `i` of valid UTF-8 and advances `i` past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const utf8::Step step = utf8::decode_step(text, i);
    i += step.length;
    return step.code_point;
}

}  // namespace

CapturedBacktrace CapturedBacktrace::capture() noexcept {
    CapturedBacktrace trace;
    trace.size = detail::capture_return_addresses(trace.frames.data(), trace.frames.size());
    return trace;
}

FailureNotice::FailureNotice(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where), backtrace_(CapturedBacktrace::capture()) {}

void fail(std::string message, std::source_location where) {
    throw FailureNotice(std::move(message), where);
}

std::string debug_quote(std::string_view utf8_text) {
    // Invalid bytes cannot be quoted character by character; show them as the
    // replacement character, as every decoded text of the suite does.
    const std::string text = decode_lossy(utf8_text);
    std::string quoted = "\"";
    quoted.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        switch (c) {
            case U'\\': quoted += "\\\\"; continue;
            case U'"': quoted += "\\\""; continue;
            case U'\t': quoted += "\\t"; continue;
            case U'\r': quoted += "\\r"; continue;
            case U'\n': quoted += "\\n"; continue;
            case U'\0': quoted += "\\0"; continue;
            default: break;
        }
        if (in_ranges(NON_PRINTABLE, c) || in_ranges(COMBINING, c)) {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<std::uint32_t>(c));
            quoted += escape;
        } else {
            quoted.append(text, start, i - start);
        }
    }
    quoted += '"';
    return quoted;
}

namespace detail {

void check_failed(std::string_view expression, std::source_location where) {
    std::string message = "assertion failed: ";
    message += expression;
    fail(std::move(message), where);
}

void check_eq_failed(std::string_view message, std::string left, std::string right, bool equality,
                     std::source_location where) {
    std::string text =
        equality ? "assertion `left == right` failed" : "assertion `left != right` failed";
    if (!message.empty()) {
        text += ": ";
        text += message;
    }
    text += "\n  left: ";
    text += left;
    text += "\n right: ";
    text += right;
    fail(std::move(text), where);
}

}  // namespace detail
}  // namespace testrun
