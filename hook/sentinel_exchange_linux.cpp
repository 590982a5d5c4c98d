/*
 * Thin wrappers over Linux system calls that leave errno as the kernel set it for the caller to
 * sort out.
 */
#include "sentinel_exchange.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>

namespace vesk {

int open_home(const char* path) { return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); }

int open_entry(int dir, const char* name) {
    // An O_PATH descriptor cannot be read, so reading the content takes a second open.
    return ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

int rename_no_replace(int dir, const char* from, const char* to) {
    return ::renameat2(dir, from, dir, to, RENAME_NOREPLACE);
}

int rename_exchange(int dir, const char* from, const char* to) {
    return ::renameat2(dir, from, dir, to, RENAME_EXCHANGE);
}

bool random_bytes(unsigned char* bytes, std::size_t count) {
    // A short count fails too.
    return ::getrandom(bytes, count, 0) == static_cast<ssize_t>(count);
}

}  // namespace vesk
