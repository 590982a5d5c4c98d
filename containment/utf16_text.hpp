// Text as the Windows calls take it: UTF-16 from and to the UTF-8 the rest of
// the suite speaks, and the system's words for an error. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace primer {

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring wide_from_utf8(std::string_view text);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// The system's message for a GetLastError code, without its line end; empty
// when the system has none.
std::string windows_error_message(unsigned long error);

}  // namespace primer
