// The directory of a new home on Windows, made and opened in one step: by
// home_windows.cpp when no cleanup helper runs, by reaper_client_windows.cpp,
// which hands it to the helper, when one does. Windows only.
#pragma once

#include "containment.hpp"
#include "native_handle.hpp"

namespace primer {

// The directory `name` made in the directory open at `parent`, readable by
// the current user alone, open for the removal (home_removal.hpp) and not
// shared for deletion, so that it cannot be renamed or replaced while the
// handle is open. The GetLastError code when it cannot be made
// (ERROR_ALREADY_EXISTS or ERROR_FILE_EXISTS when the name is taken).
SysResult<UniqueFd> make_home_directory(NativeHandle parent, const char* name) noexcept;

}  // namespace primer
