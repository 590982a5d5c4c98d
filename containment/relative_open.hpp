// Opening or making an entry relative to a directory handle, as openat does
// on POSIX systems: the name is looked up in the directory the handle holds,
// wherever it now is, never by a path another process could change. Windows
// only (NtCreateFile with a root directory).
#pragma once

#include <string_view>

#include "containment.hpp"
#include "native_handle.hpp"

namespace primer {

// FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE: others may do
// anything with the entry meanwhile.
inline constexpr unsigned long SHARE_ALL = 0x7;

struct RelativeOpen {
    unsigned long access = 0;       // ACCESS_MASK; SYNCHRONIZE is added
    unsigned long share = 0;        // FILE_SHARE_*
    unsigned long disposition = 0;  // FILE_OPEN, FILE_CREATE, FILE_OPEN_IF, ...
    unsigned long options = 0;      // FILE_DIRECTORY_FILE, ...; synchronous I/O is added
    void* security = nullptr;       // a SECURITY_DESCRIPTOR for a new entry, or null
};

// `name` (one component) in the directory open at `directory`. The entry is
// opened as itself when it is a reparse point (a link, a junction, a mount
// point): never followed. Fails with the GetLastError code the status maps to.
SysResult<UniqueFd> open_relative(NativeHandle directory, std::wstring_view name,
                                  const RelativeOpen& how) noexcept;

// Whether the entry open at `handle` is a reparse point, and whether it is a
// directory; the GetLastError code when it cannot be asked.
struct EntryAttributes {
    bool reparse_point = false;
    bool directory = false;
    unsigned long long size = 0;
};
SysResult<EntryAttributes> attributes_of(NativeHandle handle) noexcept;

}  // namespace primer
