// Windows' texts in and out of vesk: UTF-16 from the system, UTF-8 inside.
// Built on Windows only.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// UTF-16 as UTF-8. A surrogate without its partner, which Windows allows in
// names and variables, becomes the three bytes UTF-8 would give its code
// point, so that to_utf16 gives it back.
std::string to_utf8(std::wstring_view text);

// The converse of to_utf8; any other byte that is not UTF-8 becomes U+FFFD.
std::wstring to_utf16(std::string_view text);

// The system's message for a Win32 error code, as UTF-8 on one line, without
// its final period; "error N" when the system has none.
std::string windows_error_text(unsigned long code);

}  // namespace vesk
