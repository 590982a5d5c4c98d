#include "home_removal_pass.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "containment.hpp"
#include "mount_id.hpp"
#include "posix_io.hpp"
#include "testrun/failure.hpp"
#include "testrun/os_error.hpp"

namespace primer {
namespace {

// O_NONBLOCK and O_NOCTTY only matter if an entry changes into something else
// between its listing and its opening: O_DIRECTORY refuses anything else first.
constexpr int DIRECTORY_FLAGS =
    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Names of directories moved up to the top; a clash only costs another name.
constexpr int MOVE_NAME_ATTEMPTS = 1000;

// Directory entries read at once from one level: room for several entries,
// and always for one of the longest name.
constexpr std::size_t LISTING_BYTES = 2048;

bool is_dot_or_dot_dot(const char* name) noexcept {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool out_of_descriptors(int error) noexcept { return error == EMFILE || error == ENFILE; }

// Gives the owner read, write and search permission on the directory open at
// `fd`. An O_PATH descriptor (all one can hold of a directory without read
// permission) refuses fchmod; its /proc/self/fd entry names exactly the
// directory it holds, whatever has happened to its path since.
bool add_owner_permissions(int fd, RemovalTrouble& found) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        note(found, errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        note(found, ENOTDIR);
        return false;
    }
    if ((info.st_mode & S_IRWXU) == S_IRWXU) return true;
    const mode_t mode = (info.st_mode | S_IRWXU) & 07777;
    if (::fchmod(fd, mode) == 0) return true;
    if (errno == EBADF) {
        char own_entry[40];
        std::snprintf(own_entry, sizeof own_entry, "/proc/self/fd/%d", fd);
        if (::chmod(own_entry, mode) == 0) return true;
    }
    note(found, errno);
    return false;
}

// One directory being read, with getdents64 into a buffer of its own: no
// directory stream, so the top needs no descriptor besides the caller's.
// Left uninitialised until the walk enters the level, so that the memory of
// levels a home never reaches is never touched.
struct Level {
    int fd;
    bool owns_fd;
    bool failed;
    std::size_t filled;
    std::size_t next;
    char name[NAME_MAX + 1];  // its entry in the level above
    alignas(dirent64) unsigned char listing[LISTING_BYTES];

    void enter(int level_fd, bool owned) noexcept {
        fd = level_fd;
        owns_fd = owned;
        failed = false;
        filled = 0;
        next = 0;
    }
};

struct Entry {
    const char* name = nullptr;
    unsigned char type = DT_UNKNOWN;
};

// The next entry of `level`; false at the end (errno 0) or on an error.
bool next_entry(Level& level, Entry& entry) noexcept {
    if (level.next >= level.filled) {
        const ssize_t count = ::getdents64(level.fd, level.listing, sizeof level.listing);
        if (count <= 0) {
            if (count == 0) errno = 0;
            return false;
        }
        level.filled = static_cast<std::size_t>(count);
        level.next = 0;
    }
    const unsigned char* record = level.listing + level.next;
    unsigned short length = 0;
    std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
    entry.type = record[offsetof(dirent64, d_type)];
    entry.name = reinterpret_cast<const char*>(record + offsetof(dirent64, d_name));
    level.next += length;
    return true;
}

// How many levels a pass can read at once, the top included. Each level below
// the top takes a descriptor, and one more is kept back for the moment a
// directory's permissions are changed or it is moved up; with a single
// descriptor free, one level below the top is read without that reserve.
// Counted by taking descriptors until none is left (a window's worth at most)
// and giving them back. Other threads may take some meanwhile: running out
// later is handled where it happens.
std::size_t levels_within_reach(int fd) noexcept {
    int taken[REMOVAL_OPEN_LEVELS];
    std::size_t free = 0;
    for (; free < REMOVAL_OPEN_LEVELS; ++free) {
        taken[free] = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (taken[free] < 0) break;
    }
    for (std::size_t i = 0; i < free; ++i) ::close(taken[i]);
    return free <= 1 ? free + 1 : free;
}

// One pass over the tree below a directory.
struct Walk {
    bool add_permissions = false;
    RemovalTrouble& found;
    Level* levels = nullptr;
    std::size_t depth = 0;
    std::size_t open_levels = REMOVAL_OPEN_LEVELS;  // the top included
    dev_t device = 0;
    std::uint64_t mount = 0;
    int mount_error = 0;  // why the top's mount is not known; 0 when it is
    // Directories moved up are named ".deep<serial>"; those from `pending` on
    // are emptied next, as soon as the walk is back at the top, whether or not
    // the top's listing would show them.
    unsigned long serial = 0;
    unsigned long pending = 0;
};

// Counts a mount point at `name` in the current level and keeps the path of
// the first one, below the top.
void note_mount_point(Walk& walk, const char* name) noexcept {
    RemovalTrouble& found = walk.found;
    if (found.mount_points++ > 0) return;
    std::size_t length = 0;
    const auto append = [&](const char* part) {
        if (length > 0 && length < MOUNT_POINT_TEXT - 1) found.mount_point[length++] = '/';
        for (; *part != '\0'; ++part) {
            if (length == MOUNT_POINT_TEXT - 1) {
                found.mount_point_cut = true;
                return;
            }
            found.mount_point[length++] = *part;
        }
    };
    for (std::size_t level = 1; level <= walk.depth; ++level) append(walk.levels[level].name);
    append(name);
    found.mount_point[length] = '\0';
}

// Whether the entry `name` of `parent_fd` is on another mount than the top:
// something is mounted on it.
bool is_mount_point_at(const Walk& walk, int parent_fd, const char* name) noexcept {
    if (walk.mount_error != 0) return false;
    const SysResult<std::uint64_t> id = mount_id_at(parent_fd, name);
    return id && *id != walk.mount;
}

// Notes why the entry `name` of the current level could not go. The kernel
// refuses to remove or rename a mount point (EBUSY), which is then named.
void cannot_remove(Walk& walk, int parent_fd, const char* name, int error) noexcept {
    if (error == EBUSY && is_mount_point_at(walk, parent_fd, name)) {
        note_mount_point(walk, name);
    } else {
        note(walk.found, error);
    }
}

enum class Verdict { enter, mount_point, refuse };

// Whether the directory open at `fd` (the entry `name` of the current level)
// may be entered: only on the top's own mount and device. A mount point is
// named; a directory whose mount cannot be told is not entered either.
Verdict judge(Walk& walk, int fd, const char* name) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        note(walk.found, errno);
        return Verdict::refuse;
    }
    if (walk.mount_error != 0) {
        note(walk.found, walk.mount_error);
        return Verdict::refuse;
    }
    const SysResult<std::uint64_t> id = mount_id_at(fd, "");
    if (!id) {
        note(walk.found, id.error());
        return Verdict::refuse;
    }
    if (*id != walk.mount) {
        note_mount_point(walk, name);
        return Verdict::mount_point;
    }
    // Another file system on the same mount (a subvolume): not ours to enter.
    if (info.st_dev != walk.device) {
        note(walk.found, EXDEV);
        return Verdict::refuse;
    }
    return Verdict::enter;
}

enum class Opened { directory, not_a_directory, gone, failed, no_descriptor };

// Opens the subdirectory `name` of `parent_fd` for listing, never through a
// link and never onto another mount. With `add_permissions`, first makes it
// listable and writable if its owner may, once it is known to be ours.
Opened open_subdirectory(Walk& walk, int parent_fd, const char* name, int& fd) noexcept {
    fd = ::openat(parent_fd, name, DIRECTORY_FLAGS);
    if (fd < 0 && errno == EACCES && walk.add_permissions) {
        UniqueFd path_only(
            ::openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!path_only.is_open()) {
            if (!out_of_descriptors(errno)) errno = EACCES;
        } else if (judge(walk, path_only.get(), name) != Verdict::enter) {
            return Opened::failed;
        } else if (add_owner_permissions(path_only.get(), walk.found)) {
            // Closed first: one descriptor to spare is enough for both.
            path_only.reset();
            fd = ::openat(parent_fd, name, DIRECTORY_FLAGS);
        } else {
            errno = EACCES;
        }
    }
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return Opened::gone;
        if (error == ENOTDIR || error == ELOOP) return Opened::not_a_directory;
        if (out_of_descriptors(error)) return Opened::no_descriptor;
        note(walk.found, error);
        return Opened::failed;
    }
    if (judge(walk, fd, name) != Verdict::enter) {
        ::close(fd);
        fd = -1;
        return Opened::failed;
    }
    // Without write permission nothing in it can go; a failure shows then.
    if (walk.add_permissions) add_owner_permissions(fd, walk.found);
    return Opened::directory;
}

// Moves the directory `name` of `from_fd` up into the top under a fresh name,
// so that it is emptied from there with fewer directories open.
bool move_to_top(Walk& walk, int from_fd, const char* name) noexcept {
    if (walk.add_permissions) {
        // A directory that changes parent needs write permission of its own.
        int fd = -1;
        const Opened opened = open_subdirectory(walk, from_fd, name, fd);
        if (opened == Opened::directory) ::close(fd);
        if (opened == Opened::failed) return false;
    }
    for (int attempt = 0; attempt < MOVE_NAME_ATTEMPTS; ++attempt) {
        char target[32];
        std::snprintf(target, sizeof target, ".deep%lu", walk.serial++);
        // Replacing an empty directory of that name costs nothing: it is in the
        // top directory, which is being emptied.
        if (::renameat(from_fd, name, walk.levels[0].fd, target) == 0) return true;
        if (errno == ENOENT) return true;  // gone already; its serial is simply skipped
        if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR) break;
    }
    cannot_remove(walk, from_fd, name, errno);
    return false;
}

// Ends the current level, whose directory has been read to its end, and
// removes that directory from the level above if everything in it went.
void leave_level(Walk& walk) noexcept {
    Level& level = walk.levels[walk.depth];
    if (level.owns_fd) ::close(level.fd);
    level.fd = -1;
    level.owns_fd = false;
    Level& parent = walk.levels[--walk.depth];
    if (level.failed) {
        parent.failed = true;
    } else if (::unlinkat(parent.fd, level.name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        cannot_remove(walk, parent.fd, level.name, errno);
        parent.failed = true;
    }
}

// No level can be opened for the directory `name` of the current level: it
// is moved up to the top, where, with every level below closed, one
// descriptor is enough for it. At the top itself there is nowhere higher and
// nothing to close: `error` is what kept it.
void leave_for_the_top(Walk& walk, const char* name, int error) noexcept {
    Level& level = walk.levels[walk.depth];
    if (walk.depth == 0) {
        note(walk.found, error);
        level.failed = true;
    } else if (!move_to_top(walk, level.fd, name)) {
        level.failed = true;
    }
}

// Deals with the directory `name` of the current level: removed at once when
// empty (no descriptor, no listing), else entered as the next level, or moved
// up to the top when no further level can be opened.
void take_directory(Walk& walk, const char* name) noexcept {
    Level& level = walk.levels[walk.depth];
    if (::unlinkat(level.fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    const int error = errno;
    if (error == EBUSY) {
        // A mount point: never opened.
        cannot_remove(walk, level.fd, name, error);
        level.failed = true;
        return;
    }
    if (error == ENOTDIR) {
        // No longer a directory: it goes as an entry.
        if (::unlinkat(level.fd, name, 0) != 0 && errno != ENOENT) {
            cannot_remove(walk, level.fd, name, errno);
            level.failed = true;
        }
        return;
    }
    if (walk.depth + 1 >= walk.open_levels) {
        leave_for_the_top(walk, name, EMFILE);
        return;
    }
    int child = -1;
    switch (open_subdirectory(walk, level.fd, name, child)) {
        case Opened::gone: return;
        case Opened::failed: level.failed = true; return;
        case Opened::not_a_directory:
            if (::unlinkat(level.fd, name, 0) != 0 && errno != ENOENT) {
                cannot_remove(walk, level.fd, name, errno);
                level.failed = true;
            }
            return;
        case Opened::no_descriptor: leave_for_the_top(walk, name, errno); return;
        case Opened::directory: break;
    }
    Level& next = walk.levels[++walk.depth];
    next.enter(child, true);
    const std::size_t length = std::strlen(name);
    std::memcpy(next.name, name, length < sizeof next.name ? length + 1 : sizeof next.name);
}

}  // namespace

bool empty_pass(int top_fd, bool add_permissions, RemovalTrouble& found) noexcept {
    struct stat top_info {};
    if (::fstat(top_fd, &top_info) != 0) {
        note(found, errno);
        return false;
    }
    const std::unique_ptr<Level[]> levels(new (std::nothrow) Level[REMOVAL_OPEN_LEVELS]);
    if (!levels) {
        note(found, ENOMEM);
        return false;
    }
    Walk walk{add_permissions, found, levels.get()};
    // Only the pass that changes permissions needs the reserve; the first
    // copes with running out where it happens.
    if (add_permissions) walk.open_levels = levels_within_reach(top_fd);
    walk.device = top_info.st_dev;
    if (const SysResult<std::uint64_t> mount = mount_id_at(top_fd, "")) {
        walk.mount = *mount;
    } else {
        walk.mount_error = mount.error();
    }
    if (add_permissions) add_owner_permissions(top_fd, found);
    // The top is read through the caller's descriptor, from its start; one
    // that cannot be read (O_PATH) is read through a descriptor of its own.
    Level& top = levels[0];
    if (::lseek(top_fd, 0, SEEK_SET) == 0) {
        top.enter(top_fd, false);
    } else {
        const int own = ::openat(top_fd, ".", DIRECTORY_FLAGS);
        if (own < 0) {
            note(found, errno);
            return false;
        }
        top.enter(own, true);
    }
    char pending_name[32];
    for (;;) {
        Level& level = levels[walk.depth];
        Entry entry;
        if (walk.depth == 0 && walk.pending < walk.serial) {
            std::snprintf(pending_name, sizeof pending_name, ".deep%lu", walk.pending++);
            entry.name = pending_name;
        } else {
            errno = 0;
            if (!next_entry(level, entry)) {
                if (errno != 0) {
                    note(found, errno);
                    level.failed = true;
                }
                if (walk.depth == 0) break;
                leave_level(walk);
                continue;
            }
            if (is_dot_or_dot_dot(entry.name)) continue;
        }

        bool is_directory = entry.type == DT_DIR;
        if (entry.type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(level.fd, entry.name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) {
                    note(found, errno);
                    level.failed = true;
                }
                continue;
            }
            is_directory = S_ISDIR(info.st_mode);
        }
        if (!is_directory) {
            // Links, FIFOs, sockets and devices go as entries, never opened.
            if (::unlinkat(level.fd, entry.name, 0) == 0 || errno == ENOENT) continue;
            if (errno != EISDIR) {
                cannot_remove(walk, level.fd, entry.name, errno);
                level.failed = true;
                continue;
            }
        }
        take_directory(walk, entry.name);
    }
    const bool emptied = !top.failed;
    if (top.owns_fd) ::close(top.fd);
    return emptied;
}

}  // namespace primer
