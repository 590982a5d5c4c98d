// Which mount a directory entry is on. A bind mount of a directory of the same
// file system carries the device number of its surroundings; only the mount
// id tells a mount point from an ordinary directory.
#pragma once

#include <cstdint>

#include "containment.hpp"

namespace primer {

// The id of the mount that holds the entry `name` of the directory `dir_fd`,
// or that holds `dir_fd` itself when `name` is empty. A link is not followed;
// a name something is mounted on gives the id of what is mounted there. Asks
// statx (Linux 5.8 and later), then /proc/self/fdinfo (which costs a
// descriptor for a moment). The errno when neither can tell.
SysResult<std::uint64_t> mount_id_at(int dir_fd, const char* name) noexcept;

// Each way alone, so that tests can check that both agree.
SysResult<std::uint64_t> mount_id_by_statx(int dir_fd, const char* name) noexcept;
SysResult<std::uint64_t> mount_id_by_fdinfo(int dir_fd, const char* name) noexcept;

}  // namespace primer
