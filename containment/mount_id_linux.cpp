/*
 * Finds a mount id in two independent ways and falls back from the first to the second. The statx
 * way asks about the entry directly, while the fdinfo way needs a descriptor and reads the id from
 * the text the kernel prints for it. Both report failure as an errno value.
 */
#include "mount_id.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "containment.hpp"
#include "posix_io.hpp"

namespace primer {
namespace {

constexpr int NO_FOLLOW = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

// The value of the "mnt_id:" line of the fdinfo of `fd`, which comes after
// "pos:" and "flags:" and within the first few dozen bytes.
SysResult<std::uint64_t> mount_id_of_descriptor(int fd) noexcept {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    const UniqueFd info(::open(path, O_RDONLY | O_CLOEXEC));
    if (!info.is_open()) return SysResult<std::uint64_t>::failure(errno);
    char text[256];
    std::size_t filled = 0;
    // One byte stays free for the terminator. A read error ends the loop as the end of the file
    // does.
    while (filled < sizeof text - 1) {
        const ssize_t count = retry_on_eintr(
            [&] { return ::read(info.get(), text + filled, sizeof text - 1 - filled); });
        if (count <= 0) break;
        filled += static_cast<std::size_t>(count);
    }
    text[filled] = '\0';
    const char* line = std::strstr(text, "\nmnt_id:");
    unsigned long long value = 0;
    // The 8 skipped characters are the line feed and "mnt_id:".
    if (line == nullptr || std::sscanf(line + 8, "%llu", &value) != 1)
        return SysResult<std::uint64_t>::failure(ENOTSUP);
    return static_cast<std::uint64_t>(value);
}

}  // namespace

SysResult<std::uint64_t> mount_id_by_statx(int dir_fd, const char* name) noexcept {
    struct statx info {};
    const int flags = NO_FOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(dir_fd, name, flags, STATX_MNT_ID, &info) != 0)
        return SysResult<std::uint64_t>::failure(errno);
    // statx can succeed without filling in the id; only the returned mask tells whether stx_mnt_id
    // means anything.
    if ((info.stx_mask & STATX_MNT_ID) == 0) return SysResult<std::uint64_t>::failure(ENOTSUP);
    return static_cast<std::uint64_t>(info.stx_mnt_id);
}

SysResult<std::uint64_t> mount_id_by_fdinfo(int dir_fd, const char* name) noexcept {
    if (name[0] == '\0') return mount_id_of_descriptor(dir_fd);
    // O_PATH needs no read permission on the entry, and with O_NOFOLLOW it opens a link itself.
    const UniqueFd fd(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open()) return SysResult<std::uint64_t>::failure(errno);
    return mount_id_of_descriptor(fd.get());
}

SysResult<std::uint64_t> mount_id_at(int dir_fd, const char* name) noexcept {
    SysResult<std::uint64_t> id = mount_id_by_statx(dir_fd, name);
    // An entry that is gone is gone for the second way too.
    if (id || id.error() == ENOENT) return id;
    return mount_id_by_fdinfo(dir_fd, name);
}

}  // namespace primer
