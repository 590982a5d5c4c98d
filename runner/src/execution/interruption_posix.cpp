// The side of interruption.hpp for the portable POSIX build: no signalfd, so
// one thread takes the three signals with sigwait. interruption.cpp is the
// Linux side, interruption_windows.cpp the Windows one.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "execution/interruption.hpp"
#include "execution/running_tests.hpp"
#include "testrun/early_end.hpp"
#include "testrun/fatal_signal.hpp"

namespace testrun {
namespace {

// Set before the watcher is woken to end: the signal that wakes it is then
// its own.
std::atomic<bool> stopping{false};

sigset_t interruption_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

// "signal 15 (SIGTERM)": what the running-tests lines say ended the run. No
// sigabbrev_np: the three names are written here.
std::string signal_text(int signal_number) {
    std::string text = "signal " + std::to_string(signal_number);
    const char* name = signal_number == SIGINT    ? "INT"
                       : signal_number == SIGTERM ? "TERM"
                       : signal_number == SIGHUP  ? "HUP"
                                                  : nullptr;
    if (name != nullptr) {
        text += " (SIG";
        text += name;
        text += ")";
    }
    return text;
}

[[noreturn]] void die_by(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);  // not reached: the default action ends the process
}

void watch() {
    // The clean-ups run on this thread: a crash in one of them is named too.
    const detail::FatalSignalScope crash_scope("signal watcher");
    const sigset_t signals = interruption_signals();
    for (;;) {
        int signal_number = 0;
        if (::sigwait(&signals, &signal_number) != 0) continue;
        // A signal that comes as the run ends is taken for the wake-up: the
        // run has done its clean-ups by then.
        if (stopping.load()) return;
        begin_interruption(signal_text(signal_number));
        run_early_end_cleanups();
        die_by(signal_number);
    }
}

}  // namespace

InterruptionWatcher::InterruptionWatcher() {
    signal_fd_ = stop_fd_ = -1;  // no descriptors: sigwait needs none
    const sigset_t signals = interruption_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    stopping.store(false);
    try {
        thread_ = std::thread(watch);
        return;
    } catch (const std::system_error& refused) {
        std::string line =
            "warning: SIGINT, SIGTERM and SIGHUP end the run at once, without its clean-up: "
            "thread: ";
        line += std::strerror(refused.code().value());
        line += "\n";
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    }
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

InterruptionWatcher::~InterruptionWatcher() {
    if (thread_.joinable()) {
        stopping.store(true);
        // Sent to the watcher alone: sigwait takes it, sees the stop, returns.
        ::pthread_kill(thread_.native_handle(), SIGHUP);
        thread_.join();
        const sigset_t signals = interruption_signals();
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}

}  // namespace testrun
