#include "home_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "posix_io.hpp"
#include "testrun/failure.hpp"
#include "testrun/os_error.hpp"

namespace primer {
namespace {

// O_NONBLOCK and O_NOCTTY only matter if an entry changes into something else
// between its listing and its opening: O_DIRECTORY refuses anything else first.
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Names of directories moved up to the top; a clash only costs another name.
constexpr int MOVE_NAME_ATTEMPTS = 1000;

struct Errors {
    int first = 0;
    void note(int error) noexcept {
        if (first == 0) first = error;
    }
};

bool is_dot_or_dot_dot(const char* name) noexcept {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Gives the owner read, write and search permission on the directory open at
// `fd`. An O_PATH descriptor (all one can hold of a directory without read
// permission) refuses fchmod; its /proc/self/fd entry names exactly the
// directory it holds, whatever has happened to its path since.
bool add_owner_permissions(int fd, Errors& errors) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        errors.note(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        errors.note(ENOTDIR);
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
    errors.note(errno);
    return false;
}

enum class Opened { directory, not_a_directory, gone, failed };

// Opens the subdirectory `name` of `parent_fd` for listing, never through a
// link and never onto another file system. With `add_permissions`, first
// makes it listable and writable if its owner may.
Opened open_subdirectory(int parent_fd, const char* name, bool add_permissions, dev_t device, Errors& errors,
                         int& fd) noexcept {
    fd = ::openat(parent_fd, name, DIRECTORY_FLAGS);
    if (fd < 0 && errno == EACCES && add_permissions) {
        const UniqueFd path_only(::openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (path_only.get() >= 0 && ::fstat(path_only.get(), &info) == 0 && info.st_dev == device &&
            add_owner_permissions(path_only.get(), errors)) {
            fd = ::openat(parent_fd, name, DIRECTORY_FLAGS);
        } else {
            errno = EACCES;
        }
    }
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return Opened::gone;
        if (error == ENOTDIR || error == ELOOP) return Opened::not_a_directory;
        errors.note(error);
        return Opened::failed;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_dev != device) {
        errors.note(info.st_dev != device ? EXDEV : errno);
        ::close(fd);
        fd = -1;
        return Opened::failed;
    }
    // Without write permission nothing in it can go; a failure shows then.
    if (add_permissions) add_owner_permissions(fd, errors);
    return Opened::directory;
}

// Moves the directory `name` of `from_fd` up into `top_fd` under a fresh
// name, so that it is emptied from there with few directories open.
bool move_to_top(int from_fd, const char* name, int top_fd, bool add_permissions, dev_t device,
                 unsigned long& serial, Errors& errors) noexcept {
    if (add_permissions) {
        // A directory that changes parent needs write permission of its own.
        int fd = -1;
        if (open_subdirectory(from_fd, name, true, device, errors, fd) == Opened::directory) ::close(fd);
    }
    for (int attempt = 0; attempt < MOVE_NAME_ATTEMPTS; ++attempt) {
        char target[32];
        std::snprintf(target, sizeof target, ".deep%lu", serial++);
        // Replacing an empty directory of that name costs nothing: it is in the
        // top directory, which is being emptied.
        if (::renameat(from_fd, name, top_fd, target) == 0) return true;
        if (errno == ENOENT) return true;  // gone already; its serial is simply skipped
        if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR) break;
    }
    errors.note(errno);
    return false;
}

// One open directory of the walk.
struct Level {
    DIR* stream = nullptr;
    int fd = -1;
    bool failed = false;
    char name[NAME_MAX + 1] = {};  // its entry in the level above
};

// One pass over the tree below `top_fd`, depth first, with at most
// REMOVAL_OPEN_LEVELS directories open. True when everything went.
bool empty_pass(int top_fd, bool add_permissions, Errors& errors) noexcept {
    struct stat top_info {};
    if (::fstat(top_fd, &top_info) != 0) {
        errors.note(errno);
        return false;
    }
    if (add_permissions) add_owner_permissions(top_fd, errors);
    // A stream of its own, so the caller's descriptor keeps its offset.
    const int fd = ::openat(top_fd, ".", DIRECTORY_FLAGS);
    if (fd < 0) {
        errors.note(errno);
        return false;
    }
    DIR* const top_stream = ::fdopendir(fd);
    if (top_stream == nullptr) {
        errors.note(errno);
        ::close(fd);
        return false;
    }
    const dev_t device = top_info.st_dev;
    std::array<Level, REMOVAL_OPEN_LEVELS> levels;
    levels[0].stream = top_stream;
    levels[0].fd = fd;
    std::size_t depth = 0;
    // Directories moved up are named ".deep<serial>"; those from `pending` on
    // are emptied next, as soon as the walk is back at the top, whether or not
    // the top's listing would show them.
    unsigned long serial = 0;
    unsigned long pending = 0;
    char pending_name[32];

    for (;;) {
        Level& level = levels[depth];
        const char* name = nullptr;
        unsigned char type = DT_UNKNOWN;
        if (depth == 0 && pending < serial) {
            std::snprintf(pending_name, sizeof pending_name, ".deep%lu", pending++);
            name = pending_name;
        } else {
            errno = 0;
            const dirent* entry = ::readdir(level.stream);
            if (entry == nullptr) {
                if (errno != 0) {
                    errors.note(errno);
                    level.failed = true;
                }
                if (depth == 0) break;
                ::closedir(level.stream);
                Level& parent = levels[--depth];
                if (level.failed) {
                    parent.failed = true;
                } else if (::unlinkat(parent.fd, level.name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                    errors.note(errno);
                    parent.failed = true;
                }
                continue;
            }
            name = entry->d_name;
            type = entry->d_type;
            if (is_dot_or_dot_dot(name)) continue;
        }

        bool is_directory = type == DT_DIR;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(level.fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) {
                    errors.note(errno);
                    level.failed = true;
                }
                continue;
            }
            is_directory = S_ISDIR(info.st_mode);
        }
        if (!is_directory) {
            // Links, FIFOs, sockets and devices go as entries, never opened.
            if (::unlinkat(level.fd, name, 0) == 0 || errno == ENOENT) continue;
            if (errno != EISDIR) {
                errors.note(errno);
                level.failed = true;
                continue;
            }
        }
        if (depth + 1 == levels.size()) {
            if (::unlinkat(level.fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
            if (!move_to_top(level.fd, name, levels[0].fd, add_permissions, device, serial, errors)) {
                level.failed = true;
            }
            continue;
        }
        int child = -1;
        switch (open_subdirectory(level.fd, name, add_permissions, device, errors, child)) {
            case Opened::gone: continue;
            case Opened::failed: level.failed = true; continue;
            case Opened::not_a_directory:
                if (::unlinkat(level.fd, name, 0) != 0 && errno != ENOENT) {
                    errors.note(errno);
                    level.failed = true;
                }
                continue;
            case Opened::directory: break;
        }
        DIR* const stream = ::fdopendir(child);
        if (stream == nullptr) {
            errors.note(errno);
            ::close(child);
            level.failed = true;
            continue;
        }
        Level& next = levels[++depth];
        next.stream = stream;
        next.fd = child;
        next.failed = false;
        const std::size_t length = std::strlen(name);
        std::memcpy(next.name, name, length < sizeof next.name ? length + 1 : sizeof next.name);
    }
    const bool emptied = !levels[0].failed;
    ::closedir(levels[0].stream);
    return emptied;
}

// Both passes; the errors reported are those of the last pass made.
bool empty_in_two_passes(int dir_fd, Errors& errors, const RemovalSeam* seam) noexcept {
    Errors first;
    if (empty_pass(dir_fd, false, first)) return true;
    if (seam != nullptr && seam->between_passes != nullptr) seam->between_passes(seam->context);
    return empty_pass(dir_fd, true, errors);
}

void hand_over(const Errors& errors, bool replaced, RemovalTrouble* trouble) noexcept {
    if (trouble == nullptr) return;
    trouble->error = errors.first;
    trouble->replaced = replaced;
}

}  // namespace

bool empty_directory(int dir_fd, RemovalTrouble* trouble) noexcept {
    Errors errors;
    const bool emptied = empty_in_two_passes(dir_fd, errors, nullptr);
    if (!emptied && errors.first == 0) errors.note(ENOTEMPTY);
    hand_over(errors, false, trouble);
    return emptied;
}

bool remove_home_at(int parent_fd, const char* name, int home_fd, RemovalTrouble* trouble,
                    const RemovalSeam* seam) noexcept {
    Errors errors;
    const bool emptied = empty_in_two_passes(home_fd, errors, seam);
    if (!emptied && errors.first == 0) errors.note(ENOTEMPTY);
    struct stat home_info {};
    struct stat entry_info {};
    if (::fstat(home_fd, &home_info) != 0) {
        errors.note(errno);
        hand_over(errors, false, trouble);
        return false;
    }
    if (::fstatat(parent_fd, name, &entry_info, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error != ENOENT) errors.note(error);
        hand_over(errors, error == ENOENT, trouble);
        return false;
    }
    if (!S_ISDIR(entry_info.st_mode) || entry_info.st_dev != home_info.st_dev ||
        entry_info.st_ino != home_info.st_ino) {
        hand_over(errors, true, trouble);
        return false;
    }
    if (emptied && ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0) return true;
    if (emptied) errors.note(errno);
    hand_over(errors, false, trouble);
    return false;
}

std::string home_left_message(const std::string& path, const RemovalTrouble& trouble) {
    std::string line = "warning: scenario home " + testrun::debug_quote(path);
    if (trouble.replaced) {
        line += " was moved or replaced while in use; ";
        if (trouble.error == 0) {
            line += "its contents were removed";
        } else {
            line += "not all its contents could be removed (" + testrun::describe_os_error(trouble.error) + ")";
        }
        line += ", and nothing now at that path was touched\n";
    } else {
        line += " was not removed: " + testrun::describe_os_error(trouble.error == 0 ? ENOTEMPTY : trouble.error) +
                "; remove it by hand\n";
    }
    return line;
}

void report_home_left(const std::string& path, const RemovalTrouble& trouble) noexcept {
    try {
        const std::string line = home_left_message(path, trouble);
        std::size_t written = 0;
        while (written < line.size()) {
            const ssize_t count = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return;
            written += static_cast<std::size_t>(count);
        }
    } catch (...) {
        // Out of memory: nothing more can be said.
    }
}

}  // namespace primer
