// The children the system lists for a process, where it lists them: the
// portable POSIX build's only way to find what a hook started outside its
// process group. POSIX.1-2008 has none (child_lists_posix.cpp); macOS has
// libproc (child_lists_macos.cpp, written for a Mac and not compiled on
// Linux); Linux builds use /proc instead (process_tree_linux.cpp).
#pragma once

#include <sys/types.h>

#include <vector>

namespace primer {

// The children of `pid` now, in `children`; false when the system cannot
// list them. Throws std::bad_alloc.
bool list_children(pid_t pid, std::vector<pid_t>& children);

}  // namespace primer
