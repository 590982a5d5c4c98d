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

// O_SEARCH: the directory is opened for lookups only, as Linux's O_PATH.
int open_home(const char* path) { return ::open(path, O_SEARCH | O_DIRECTORY | O_CLOEXEC); }

// O_SYMLINK opens a link itself; O_NONBLOCK keeps a FIFO from blocking. A
// socket cannot be opened at all, and then counts as an entry that cannot be
// judged.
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
