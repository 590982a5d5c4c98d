// Removing a home with POSIX.1-2008 alone (home_removal.hpp): as
// home_removal_linux.cpp does, with three differences. Directories are read
// with readdir, which needs a descriptor of its own for the top as well, so
// a removal needs one descriptor more. A directory that cannot be opened
// (no read permission) gets its owner's permissions through its parent's
// descriptor (fchmodat by name, never following a link), there being no
// O_PATH to hold it by; it is checked again once open. Mounts are told by
// their device (mount_id_posix.cpp): a bind mount of the home's own file
// system is not told from a directory.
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

bool is_dot_or_dot_dot(const char* name) noexcept {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool out_of_descriptors(int error) noexcept { return error == EMFILE || error == ENFILE; }

// Gives the owner read, write and search permission on the directory open at
// `fd`.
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
    note(found, errno);
    return false;
}

// One directory being read through a directory stream of its own, which
// owns its descriptor (the top's too: a copy of the caller's, opened anew).
struct Level {
    int fd;
    DIR* stream;
    bool failed;
    char name[NAME_MAX + 1];  // its entry in the level above

    // Takes `level_fd`, closed on failure. False (errno set) when no stream
    // could be made of it.
    bool enter(int level_fd) noexcept {
        fd = level_fd;
        failed = false;
        stream = ::fdopendir(level_fd);
        if (stream != nullptr) return true;
        const int error = errno;
        ::close(level_fd);
        fd = -1;
        errno = error;
        return false;
    }
    void leave() noexcept {
        if (stream != nullptr) ::closedir(stream);
        stream = nullptr;
        fd = -1;
    }
};

struct Entry {
    const char* name = nullptr;
    unsigned char type = DT_UNKNOWN;
};

// The next entry of `level`; false at the end (errno 0) or on an error.
bool next_entry(Level& level, Entry& entry) noexcept {
    errno = 0;
    const dirent* record = ::readdir(level.stream);
    if (record == nullptr) return false;
    entry.name = record->d_name;
    entry.type = record->d_type;  // not POSIX, but glibc's and macOS's
    return true;
}

// How many levels a pass can read at once, the top included. Each level takes
// a descriptor, and one more is kept back for the moment a directory's
// permissions are changed or it is moved up; with two descriptors free, one
// level below the top is read without that reserve.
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
    return free <= 2 ? (free == 0 ? 1 : free) : free - 1;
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
// Gives the owner's permissions to the directory `name` of `parent_fd`, which
// cannot be opened: by name, a link never followed, and only when it is a
// directory of this walk's mount (a hook could swap it meanwhile for another
// directory of its own home, which changes nothing that matters).
// Whether it may be opened now; a mount point is named and refused.
Verdict add_owner_permissions_at(Walk& walk, int parent_fd, const char* name) noexcept {
    struct stat info {};
    if (::fstatat(parent_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        note(walk.found, errno);
        return Verdict::refuse;
    }
    if (!S_ISDIR(info.st_mode)) return Verdict::refuse;
    if (walk.mount_error != 0) {
        note(walk.found, walk.mount_error);
        return Verdict::refuse;
    }
    if (static_cast<std::uint64_t>(info.st_dev) != walk.mount) {
        note_mount_point(walk, name);
        return Verdict::mount_point;
    }
    const mode_t mode = (info.st_mode | S_IRWXU) & 07777;
    if (::fchmodat(parent_fd, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return Verdict::enter;
    note(walk.found, errno);
    return Verdict::refuse;
}

Opened open_subdirectory(Walk& walk, int parent_fd, const char* name, int& fd) noexcept {
    fd = ::openat(parent_fd, name, DIRECTORY_FLAGS);
    if (fd < 0 && errno == EACCES && walk.add_permissions) {
        if (add_owner_permissions_at(walk, parent_fd, name) != Verdict::enter) {
            return Opened::failed;
        }
        fd = ::openat(parent_fd, name, DIRECTORY_FLAGS);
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
    level.leave();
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
    Level& next = walk.levels[walk.depth + 1];
    if (!next.enter(child)) {
        note(walk.found, errno);
        level.failed = true;
        return;
    }
    ++walk.depth;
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
    // The top is read through a description of its own, from its start: the
    // caller's descriptor stays open and its offset untouched.
    Level& top = levels[0];
    const int own = ::openat(top_fd, ".", DIRECTORY_FLAGS);
    if (own < 0 || !top.enter(own)) {
        note(found, errno);
        return false;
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
    top.leave();
    return emptied;
}

}  // namespace primer
