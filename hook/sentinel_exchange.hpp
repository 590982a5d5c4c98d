// The sentinel where a rename can refuse an existing name or exchange two
// (Linux's renameat2, macOS's renameatx_np): a first record takes the empty
// place with a rename that refuses an existing name, and an upgrade exchanges
// the new record with the very entry judged stale, so no lock is needed
// (sentinel_exchange.cpp). What that asks of the system beyond POSIX.1-2008
// is below, in sentinel_exchange_linux.cpp (and sentinel_exchange_macos.cpp,
// written for a Mac and not compiled on Linux).
#pragma once

#include <cstddef>

namespace vesk {

// Opens directory `path` for the *at calls, needing no permission to list
// it; -1 with errno.
int open_home(const char* path);

// Opens the entry `name` of `dir` as itself (a symbolic link is the link),
// without reading or blocking, so that fstat describes the entry and its
// identity cannot be reused while it is open; -1 with errno.
int open_entry(int dir, const char* name);

// Renames `from` to `to` in `dir`, failing with EEXIST when `to` exists;
// -1 with errno, EINVAL where the file system cannot refuse.
int rename_no_replace(int dir, const char* from, const char* to);

// Exchanges the entries `from` and `to` of `dir` at once; -1 with errno,
// EINVAL where the file system cannot.
int rename_exchange(int dir, const char* from, const char* to);

// Fills `bytes` from the system's random source; false when it cannot.
bool random_bytes(unsigned char* bytes, std::size_t count);

}  // namespace vesk
