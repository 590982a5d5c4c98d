// macOS's share of sentinel_exchange.cpp. Written for a Mac and never
// compiled here: no macOS SDK is available to this project's builds, so a
// first build on a Mac checks it (docs/porting.md). hook/CMakeLists.txt takes
// it instead of sentinel_posix.cpp when it builds for Apple's systems.

#include "sentinel_exchange.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>

namespace vesk {

namespace {

// The directory opened for lookups only, as Linux's O_PATH: no permission to
// list it is needed. An SDK without O_SEARCH can only open a home it may list.
#ifdef O_SEARCH
constexpr int LOOKUP_ONLY = O_SEARCH;
#else
constexpr int LOOKUP_ONLY = O_RDONLY;
#endif

}  // namespace

int open_home(const char* path) { return ::open(path, LOOKUP_ONLY | O_DIRECTORY | O_CLOEXEC); }

// O_SYMLINK opens a link itself; O_NONBLOCK keeps a FIFO from blocking.
// Unlike Linux's O_PATH this opens a device node for reading, and a socket
// cannot be opened at all (the call then ends without a primer where Linux
// replaces the socket): things a first run on a Mac must check.
int open_entry(int dir, const char* name) {
    return ::openat(dir, name, O_RDONLY | O_SYMLINK | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int rename_no_replace(int dir, const char* from, const char* to) {
    const int result = ::renameatx_np(dir, from, dir, to, RENAME_EXCL);
    if (result != 0 && errno == ENOTSUP) errno = EINVAL;  // as Linux says it
    return result;
}

int rename_exchange(int dir, const char* from, const char* to) {
    const int result = ::renameatx_np(dir, from, dir, to, RENAME_SWAP);
    if (result != 0 && errno == ENOTSUP) errno = EINVAL;
    return result;
}

bool random_bytes(unsigned char* bytes, std::size_t count) {
    ::arc4random_buf(bytes, count);
    return true;
}

}  // namespace vesk
