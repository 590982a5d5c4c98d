// The one EINTR retry, shared by the containment library and the stand-in
// hook: header-only and free of any library of this project.
#pragma once

#include <cerrno>

namespace primer {

// Calls `call` (a system call answering -1 with errno on failure) again for as
// long as it fails with EINTR; returns its last answer, errno as it left it.
template <class Call>
auto retry_on_eintr(Call&& call) {
    for (;;) {
        auto answer = call();
        if (!(answer < 0 && errno == EINTR)) return answer;
    }
}

}  // namespace primer
