// Text as the Windows calls take it: UTF-16 from and to the UTF-8 everything
// else here speaks, and the system's words for an error. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace primer {

// UTF-16 as UTF-8. A surrogate without its partner, which Windows allows in
// names, paths and variables, becomes the three bytes UTF-8 would give its
// code point, so that wide_from_utf8 gives it back and two texts that differ
// only there stay distinct.
std::string utf8_from_wide(std::wstring_view text);

// The converse of utf8_from_wide; any other byte that is not UTF-8 becomes
// U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

// The system's message for a GetLastError code, without its line end; empty
// when the system has none.
std::string windows_error_message(unsigned long error);

}  // namespace primer
