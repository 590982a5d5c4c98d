#include "execution/terminate_guard.hpp"

#include <cstdlib>
#include <string>

#include "failure/capture_internal.hpp"
#include "system/platform.hpp"
#include "testrun/failure.hpp"
#include "testrun/fatal_signal.hpp"

namespace testrun {
namespace {

void print_notice_for(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const FailureNotice& notice) {
        print_failure_notice(notice);
    } catch (const std::exception& other) {
        print_failure_notice(FailureNotice(other.what()));
    } catch (...) {
        print_failure_notice(FailureNotice("a failure was raised while another was being handled"));
    }
}

[[noreturn]] void on_terminate() noexcept {
    // Taken for good: every later write to the real streams by another
    // thread blocks until the process is gone.
    detail::standard_streams_lock().lock();
    if (const auto capture = detail::current_capture()) {
        detail::write_fd_locked(platform::STDOUT_FD, capture->copy());
    }
    detail::set_current_capture(nullptr);
    try {
        // Without a current exception (a destructor threw while unwinding),
        // the failure that ends the process can only be told by role.
        const std::exception_ptr error = std::current_exception();
        if (error) {
            print_notice_for(error);
        } else {
            print_failure_notice(
                FailureNotice("a failure was raised while another was being handled"));
        }
    } catch (...) {
        // Nothing more can be said; end anyway.
    }
    detail::write_fd_locked(platform::STDERR_FD, "failure during failure handling: aborting\n");
    detail::abort_quietly();  // the line above says why: no crash line after it
}

}  // namespace

TerminateGuard::TerminateGuard() : previous_(std::set_terminate(on_terminate)) {}

TerminateGuard::~TerminateGuard() { std::set_terminate(previous_); }

}  // namespace testrun
