// A home's removal in the two POSIX builds: one pass over the tree is each
// build's own (home_removal_linux.cpp, home_removal_posix.cpp: how directories
// are read and how one that cannot be opened is reached); what comes around
// the passes, home_removal_pass.cpp, is the same in both.
#pragma once

#include "home_removal.hpp"

namespace primer {

// One pass over the tree below `top_fd`, depth first, adding the owner's
// permissions to directories when `add_permissions`. True when everything
// went; `found` keeps the first error and the mount points met.
bool empty_pass(int top_fd, bool add_permissions, RemovalTrouble& found) noexcept;

// Keeps the first error a removal met.
inline void note(RemovalTrouble& found, int error) noexcept {
    if (found.error == 0) found.error = error;
}

}  // namespace primer
