// The POSIX side of interruption.hpp; interruption_windows.cpp is the Windows
// side.
#include "execution/interruption.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "execution/running_tests.hpp"
#include "testrun/early_end.hpp"
#include "testrun/fatal_signal.hpp"

namespace testrun {
namespace {

sigset_t interruption_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

// "signal 15 (SIGTERM)": what the running-tests lines say ended the run.
std::string signal_text(int signal_number) {
    std::string text = "signal " + std::to_string(signal_number);
    if (const char* abbreviation = ::sigabbrev_np(signal_number)) {
        text += " (SIG";
        text += abbreviation;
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
    // The signal is still blocked in every other thread, so it is delivered
    // to this one, at once.
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);  // not reached: the default action ends the process
}

void watch(int signal_fd, int stop_fd) {
    // The clean-ups run on this thread: a crash in one of them is named too.
    const detail::FatalSignalScope crash_scope("signal watcher");
    for (;;) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A signal wins over a stop that came at the same moment.
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                begin_interruption(signal_text(static_cast<int>(info.ssi_signo)));
                run_early_end_cleanups();
                die_by(static_cast<int>(info.ssi_signo));
            }
        }
        if (fds[1].revents != 0) return;
    }
}

}  // namespace

InterruptionWatcher::InterruptionWatcher() {
    const sigset_t signals = interruption_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
    const char* failed = signal_fd_ < 0 ? "signalfd" : nullptr;
    int error = errno;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (failed == nullptr && stop_fd_ < 0) {
        failed = "eventfd";
        error = errno;
    }
    if (failed == nullptr) {
        try {
            thread_ = std::thread(watch, signal_fd_, stop_fd_);
            return;
        } catch (const std::system_error& refused) {
            failed = "thread";
            error = refused.code().value();
        }
    }
    // Nobody to watch: the signals keep their default action, which the
    // user is told, since it skips the early-end clean-ups.
    std::string line =
        "warning: SIGINT, SIGTERM and SIGHUP end the run at once, without its clean-up: ";
    line += failed;
    line += ": ";
    line += std::strerror(error);
    line += "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    signal_fd_ = stop_fd_ = -1;
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

InterruptionWatcher::~InterruptionWatcher() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
        ::close(signal_fd_);
        ::close(stop_fd_);
        const sigset_t signals = interruption_signals();
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}

}  // namespace testrun
