// Which mount an entry is on, with POSIX.1-2008 alone: it has no mount ids,
// so the device of the file system stands for the mount. A mount of another
// file system is told apart; a bind mount of the same file system is not
// (guarantees.hpp). Neither statx nor /proc exists here.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "mount_id.hpp"

namespace primer {

SysResult<std::uint64_t> mount_id_at(int dir_fd, const char* name) noexcept {
    struct stat info {};
    const int result = name[0] == '\0' ? ::fstat(dir_fd, &info)
                                       : ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW);
    if (result != 0) return SysResult<std::uint64_t>::failure(errno);
    return static_cast<std::uint64_t>(info.st_dev);
}

SysResult<std::uint64_t> mount_id_by_statx(int, const char*) noexcept {
    return SysResult<std::uint64_t>::failure(ENOSYS);
}

SysResult<std::uint64_t> mount_id_by_fdinfo(int, const char*) noexcept {
    return SysResult<std::uint64_t>::failure(ENOSYS);
}

}  // namespace primer
