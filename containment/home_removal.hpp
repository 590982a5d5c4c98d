// Removing a scenario home and everything the hook left in it, through
// descriptors only. Nothing here follows a symbolic link, walks a path from
// the top, opens anything but a directory, enters a mount, or needs more than
// a dozen descriptors or a few kilobytes of stack, however deep the tree.
// It keeps no state and allocates one block of about 28 KiB per pass, so a
// separate process (one that cleans up after the suite was killed) can use it
// as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "native_handle.hpp"

namespace primer {

// Levels of directories a removal reads at once: the top through the caller's
// descriptor, each level below through one of its own. Deeper directories,
// and any directory met when no descriptor is left, are moved up to the top
// (by renameat) and emptied from there. So a home holding no directories is
// removed with no descriptor to spare, any tree with one, and a tree with
// directories whose mode must change before they can move with two.
inline constexpr std::size_t REMOVAL_OPEN_LEVELS = 12;

// The longest path below the home kept for naming a mount point or the entry
// an error was met at.
inline constexpr std::size_t MOUNT_POINT_TEXT = 1024;

// What a failed removal met, for the message that names what was left. Plain
// data: a process that removes a home on another's behalf can pass it on as
// bytes.
struct RemovalTrouble {
    // The first error of the operating system, 0 when none: an errno, on
    // Windows a Win32 error code.
    int error = 0;
    bool replaced = false;  // the entry no longer named the home, which was left where it went
    // Mount points met (directories or files something is mounted on, the
    // home's own name included): each is left as it is, neither entered nor
    // changed. The first one's path below the home ("" for the home itself),
    // cut to MOUNT_POINT_TEXT - 1 bytes when longer (then `mount_point_cut`).
    std::size_t mount_points = 0;
    bool mount_point_cut = false;
    char mount_point[MOUNT_POINT_TEXT] = {};
    // The entry `error` was met at, its path below the home, cut as
    // mount_point is; "" when not named. Windows names it, so that the user
    // learns which file another process holds; Linux names none.
    bool error_at_cut = false;
    char error_at[MOUNT_POINT_TEXT] = {};
#ifdef _WIN32
    std::uint32_t status = 0;  // the NTSTATUS behind `error`, 0 when it came from a Win32 call
#endif
};

// Called once between the two passes of a removal whose first pass failed.
// Only tests use it, to change the tree at that exact moment.
struct RemovalSeam {
    void (*between_passes)(void* context) noexcept = nullptr;
    void* context = nullptr;
};

// What a removal ended with: `gone` when what it was asked to remove is gone
// (everything in the directory, or the home itself); otherwise `trouble` says
// what it met.
struct RemovalResult {
    bool gone = false;
    RemovalTrouble trouble;
};

// Empties the directory open at `dir_fd` (which stays open and in place; it
// is read from its start, and its offset is not kept). A first pass changes no
// permission; if it leaves anything, a second pass adds owner permissions to
// each directory, with fchmod on the directory's own descriptor, and tries
// again. Links, FIFOs, sockets and devices are removed as entries, never
// opened; an empty directory is removed without being opened. A directory on
// another mount or file system is never entered: removed as an entry if it is
// empty, else left (a mount point cannot go while mounted). Gone when the
// directory is empty.
RemovalResult empty_directory(NativeHandle dir_fd) noexcept;

// Removes the entry `name` of the directory `parent_fd` if it is still the
// home open at `home_fd` (same mount, device and inode): at once when the home
// is empty, else after emptying it as empty_directory does. A home the hook
// renamed away is emptied where it is; whatever now stands at `name`, a mount
// on it included, is neither read nor touched. Gone when the home is gone.
//
// On Windows every entry is opened relative to its directory's handle as
// itself (a link, junction or mount point is never followed or entered) and
// deleted through that handle, with POSIX semantics where the system has
// them; the home cannot be renamed while its handle (without
// FILE_SHARE_DELETE) is open, so it is deleted through that handle and
// `parent_fd` and `name` are not used. There a directory's handle must allow
// FILE_LIST_DIRECTORY, DELETE, FILE_READ_ATTRIBUTES and FILE_WRITE_ATTRIBUTES,
// for synchronous I/O.
RemovalResult remove_home_at(NativeHandle parent_fd, const char* name, NativeHandle home_fd,
                             const RemovalSeam* seam = nullptr) noexcept;

// The one line, line feed included, that tells the user a home was left:
//   warning: scenario home "<path>" was not removed: <error>; remove it by hand
//   warning: scenario home "<path>" was not removed: mount point "<path>/<below>" was left as it
//   is; ... warning: scenario home "<path>" was moved or replaced while in use; <what was done>
//   ... was not removed: "<path>\<entry>": <error>; ... (Windows names the entry)
// Paths are quoted with escapes, so the message is one line whatever they hold.
std::string home_left_message(const std::string& path, const RemovalTrouble& trouble);

// The error of `trouble` as the system describes it (`trouble.error` 0: a
// directory that is not empty).
std::string describe_removal_error(const RemovalTrouble& trouble);

// Writes home_left_message to standard error in one write; never fails.
void report_home_left(const std::string& path, const RemovalTrouble& trouble) noexcept;

}  // namespace primer
