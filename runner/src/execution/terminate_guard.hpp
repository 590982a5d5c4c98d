// What happens when a failure is raised while another is being handled and
// the process must end at once: the failing thread's captured output is shown,
// the standard streams are held so no other thread mixes in, and the notice
// is printed before the process aborts.
#pragma once

#include <exception>

namespace testrun {

// Installs the handler for its lifetime and puts the former one back.
class TerminateGuard {
public:
    TerminateGuard();
    ~TerminateGuard();
    TerminateGuard(const TerminateGuard&) = delete;
    TerminateGuard& operator=(const TerminateGuard&) = delete;

private:
    std::terminate_handler previous_;
};

}  // namespace testrun
