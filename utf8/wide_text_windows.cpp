/*
 * Converts between UTF-16 and UTF-8 by cutting the text at lone surrogates. The stretches between
 * them go through the system's converter, while each lone surrogate is translated by hand to or
 * from three bytes, since the converter would replace it. Error messages fetched from the system
 * take the same path to UTF-8.
 */
#include "wide_text.hpp"

#include <windows.h>

namespace primer {
namespace {

bool is_high_surrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Well-formed UTF-16 through the system's converter.
std::string well_formed_to_utf8(std::wstring_view text) {
    // The system call reports failure for a length of zero, so empty text is answered here.
    if (text.empty()) return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                          length, nullptr, nullptr);
    return bytes;
}

std::wstring well_formed_to_utf16(std::string_view text) {
    if (text.empty()) return {};
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring units(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), units.data(),
                          length);
    return units;
}

// The three bytes of a lone surrogate's code point, and back.
void append_lone_surrogate(std::string& bytes, wchar_t unit) {
    // For example, D800 becomes ED A0 80.
    bytes += static_cast<char>(0xE0 | (unit >> 12));
    bytes += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (unit & 0x3F));
}

// ED followed by A0..BF never occurs in well-formed UTF-8, and ED is no continuation byte, so a
// match cannot cut into a valid character.
bool is_encoded_surrogate(std::string_view text, std::size_t at) {
    return at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xED &&
           static_cast<unsigned char>(text[at + 1]) >= 0xA0 &&
           static_cast<unsigned char>(text[at + 1]) <= 0xBF &&
           (static_cast<unsigned char>(text[at + 2]) & 0xC0) == 0x80;
}

}  // namespace

std::string utf8_from_wide(std::wstring_view text) {
    std::string bytes;
    std::size_t run = 0;  // start of the well-formed run not yet converted
    for (std::size_t at = 0; at < text.size(); ++at) {
        // A proper pair stays in the current run; both units are stepped over so that the low one
        // is not taken for a lone surrogate.
        if (is_high_surrogate(text[at]) && at + 1 < text.size() && is_low_surrogate(text[at + 1])) {
            ++at;
            continue;
        }
        if (!is_high_surrogate(text[at]) && !is_low_surrogate(text[at])) continue;
        // The pending run must go out before the surrogate to keep the text in order; it may be
        // empty.
        bytes += well_formed_to_utf8(text.substr(run, at - run));
        append_lone_surrogate(bytes, text[at]);
        run = at + 1;
    }
    return bytes + well_formed_to_utf8(text.substr(run));
}

std::wstring wide_from_utf8(std::string_view text) {
    std::wstring units;
    std::size_t run = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!is_encoded_surrogate(text, at)) continue;
        units += well_formed_to_utf16(text.substr(run, at - run));
        // ED A0 80 gives D000 | 20 << 6 | 0, in hex, which is D800 again.
        units +=
            static_cast<wchar_t>(0xD000 | ((text[at + 1] & 0x3F) << 6) | (text[at + 2] & 0x3F));
        // Together with the loop's own increment this passes all three bytes.
        at += 2;
        run = at + 1;
    }
    return units + well_formed_to_utf16(text.substr(run));
}

std::string windows_error_message(unsigned long error) {
    wchar_t* buffer = nullptr;
    // With the allocate flag the system stores its own buffer's address through the pointer
    // argument, hence the cast. Inserts such as %1 stay unexpanded because no arguments are
    // passed.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) return {};
    std::wstring_view message(buffer, length);
    while (!message.empty() &&
           (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
        message.remove_suffix(1);
    }
    // The view points into the system's buffer, so the text is copied out before that is freed.
    std::string text = utf8_from_wide(message);
    ::LocalFree(buffer);
    return text;
}

}  // namespace primer
