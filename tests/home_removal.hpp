// Removing a scenario home and everything the hook left in it, through
// descriptors only. Nothing here follows a symbolic link, walks a path from
// the top, opens anything but a directory, or needs more than a few dozen
// descriptors or a few kilobytes of stack, however deep the tree. It keeps no
// state and allocates only directory streams, so a separate process (one that
// cleans up after the suite was killed) can use it as it is.
#pragma once

#include <cstddef>
#include <string>

namespace primer {

// Directories a removal holds open at once; deeper directories are moved up
// to the top directory (by renameat) and emptied from there.
inline constexpr std::size_t REMOVAL_OPEN_LEVELS = 12;

// What a failed removal met, for the message that names what was left.
struct RemovalTrouble {
    int error = 0;          // the first error of the operating system, 0 when none
    bool replaced = false;  // the entry no longer named the home, which was left where it went
};

// Called once between the two passes of a removal whose first pass failed.
// Only tests use it, to change the tree at that exact moment.
struct RemovalSeam {
    void (*between_passes)(void* context) noexcept = nullptr;
    void* context = nullptr;
};

// Empties the directory open at `dir_fd` (which stays open and in place).
// A first pass changes no permission; if it leaves anything, a second pass
// adds owner permissions to each directory, with fchmod on the directory's own
// descriptor, and tries again. Links, FIFOs, sockets and devices are removed
// as entries, never opened; a directory on another file system is not entered.
// True when the directory is empty.
bool empty_directory(int dir_fd, RemovalTrouble* trouble = nullptr) noexcept;

// Empties the home open at `home_fd`, as empty_directory does, then removes
// the entry `name` of the directory `parent_fd` if that entry is still the
// same directory (device and inode). A home the hook renamed away is emptied
// where it is; whatever now stands at `name` is neither read nor touched.
// True when the home is gone.
bool remove_home_at(int parent_fd, const char* name, int home_fd, RemovalTrouble* trouble = nullptr,
                    const RemovalSeam* seam = nullptr) noexcept;

// The one line, line feed included, that tells the user a home was left:
//   warning: scenario home "<path>" was not removed: <error>; remove it by hand
//   warning: scenario home "<path>" was moved or replaced while in use; <what was done>
// The path is quoted with escapes, so the message is one line whatever the path.
std::string home_left_message(const std::string& path, const RemovalTrouble& trouble);

// Writes home_left_message to standard error in one write; never fails.
void report_home_left(const std::string& path, const RemovalTrouble& trouble) noexcept;

}  // namespace primer
