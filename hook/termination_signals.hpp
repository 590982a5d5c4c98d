// Termination signals held back while vesk has a temporary file in the home,
// so that none is left behind by a signal; they take effect once it is gone.
// POSIX only: a Windows console's Ctrl+C ends vesk at once, and the next call
// removes what it left.
#pragma once

#include <signal.h>

namespace vesk {

class TerminationSignalsHeld {
public:
    TerminationSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&held, signal);
        ::sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~TerminationSignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
    TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
    TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

private:
    sigset_t before_;
};

}  // namespace vesk
