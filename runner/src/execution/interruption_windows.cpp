// The Windows side of interruption.hpp; interruption.cpp is the POSIX side.
//
// Windows has no SIGINT, SIGTERM or SIGHUP for a console program: Ctrl+C,
// Ctrl+Break, closing the console window, logging off and shutting down reach
// it as console control events, each on a thread the system starts for it.
// That thread runs the early-end clean-ups and then ends the process as the
// system's own handler would have, with the status STATUS_CONTROL_C_EXIT
// (0xC000013A), without running static destructors that abandoned tests may
// still need.
#include "execution/interruption.hpp"

#include <windows.h>

#include <mutex>

#include "execution/running_tests.hpp"
#include "testrun/early_end.hpp"
#include "testrun/fatal_signal.hpp"

namespace testrun {
namespace {

struct Watch {
    // Held by a handler from its start to the process's end, so that the
    // watcher's end waits for a handler already running instead of returning
    // under it.
    std::mutex handling;
    bool watching = false;
};

Watch& watch() {
    // Never destroyed: a handler may run while the process exits.
    static auto* state = new Watch;
    return *state;
}

// What the running-tests lines say ended the run.
const char* event_text(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: return "Ctrl+C";
        case CTRL_BREAK_EVENT: return "Ctrl+Break";
        case CTRL_CLOSE_EVENT: return "the console closing";
        case CTRL_LOGOFF_EVENT: return "a log-off";
        case CTRL_SHUTDOWN_EVENT: return "a shutdown";
        default: return "a console control event";
    }
}

BOOL WINAPI on_console_event(DWORD event) {
    Watch& state = watch();
    state.handling.lock();
    if (!state.watching) {
        state.handling.unlock();
        return FALSE;  // the next handler, in the end the system's, ends the process
    }
    // The clean-ups run on this thread: a crash in one of them is named too.
    const detail::FatalSignalScope crash_scope("signal watcher");
    begin_interruption(event_text(event));
    run_early_end_cleanups();
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    for (;;) ::Sleep(INFINITE);
}

}  // namespace

InterruptionWatcher::InterruptionWatcher() {
    Watch& state = watch();
    {
        std::lock_guard lock(state.handling);
        state.watching = true;
    }
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
        std::lock_guard lock(state.handling);
        state.watching = false;  // nobody to watch: the events keep their default action
    }
}

InterruptionWatcher::~InterruptionWatcher() {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    Watch& state = watch();
    std::lock_guard lock(state.handling);
    state.watching = false;
}

}  // namespace testrun
