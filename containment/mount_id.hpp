// Which mount a directory entry is on. A bind mount of a directory of the same
// file system carries the device number of its surroundings; only the mount
// id tells a mount point from an ordinary directory.
#pragma once

#include <cstdint>

namespace primer {

// The id of the mount that holds the entry `name` of the directory `dir_fd`,
// or that holds `dir_fd` itself when `name` is empty. A link is not followed;
// a name something is mounted on gives the id of what is mounted there. Asks
// statx (Linux 5.8 and later), then /proc/self/fdinfo (which costs a
// descriptor for a moment). False, with errno set, when neither can tell.
bool mount_id_at(int dir_fd, const char* name, std::uint64_t& id) noexcept;

// Each way alone, so that tests can check that both agree.
bool mount_id_by_statx(int dir_fd, const char* name, std::uint64_t& id) noexcept;
bool mount_id_by_fdinfo(int dir_fd, const char* name, std::uint64_t& id) noexcept;

}  // namespace primer
