#include "child_lists.hpp"

namespace primer {

// POSIX.1-2008 lists no process's children.
bool list_children(pid_t, std::vector<pid_t>& children) {
    children.clear();
    return false;
}

}  // namespace primer
