// macOS's child lists, through libproc. Written for a Mac and NOT COMPILED OR
// RUN ON LINUX (containment/CMakeLists.txt builds it only on Apple systems):
// the first build on a Mac checks it (docs/porting.md).
#include <libproc.h>

#include <cerrno>

#include "child_lists.hpp"

namespace primer {

bool list_children(pid_t pid, std::vector<pid_t>& children) {
    children.clear();
    // Asked with room for what it said last, until everything fits: children
    // may appear between the count and the list.
    for (int room = 64;;) {
        children.resize(static_cast<std::size_t>(room));
        // A count of pids, not of bytes (unlike proc_listpids): to be
        // checked on the first Mac, with the list docs/porting.md keeps.
        const int count =
            ::proc_listchildpids(pid, children.data(), room * static_cast<int>(sizeof(pid_t)));
        if (count < 0) {
            children.clear();
            return errno == ESRCH;  // gone meanwhile: no children
        }
        if (count < room) {
            children.resize(static_cast<std::size_t>(count));
            return true;
        }
        room *= 2;
    }
}

}  // namespace primer
