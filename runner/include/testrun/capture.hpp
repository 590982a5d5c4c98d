// Output capture as tests see it. While a test runs with capture on, whatever
// it writes through std::cout, std::cerr or the functions below lands in that
// test's own buffer; threads started with testrun::Thread inherit the capture.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "testrun/fatal_signal.hpp"

namespace testrun {

// The name the runner knows this thread by: the test's name on a worker,
// "main" on the main thread once the runner has started, else "<unnamed>".
std::string_view current_thread_name();
void set_current_thread_name(std::string name);

// One write each, to the current capture when there is one, else to the real
// standard output or standard error.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

namespace detail {
struct CaptureBuffer;  // shared, locked buffer of one test
std::shared_ptr<CaptureBuffer> current_capture();
void set_current_capture(std::shared_ptr<CaptureBuffer> capture);
}  // namespace detail

// A thread that inherits the starting thread's capture, so its output (and any
// failure notice it prints) lands in the same test's buffer, and its crash
// name, so a fatal signal in it names the test. Joins on destruction.
class Thread {
public:
    Thread() = default;
    template <class F>
    explicit Thread(F&& function)
        : thread_([capture = detail::current_capture(),
                   crash_name = detail::fatal_signal_thread_name(),
                   function = std::forward<F>(function)]() mutable {
              const detail::FatalSignalScope crash_scope(crash_name);
              detail::set_current_capture(std::move(capture));
              function();
          }) {}
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&& other) noexcept {
        if (thread_.joinable()) thread_.join();
        thread_ = std::move(other.thread_);
        return *this;
    }
    ~Thread() {
        if (thread_.joinable()) thread_.join();
    }
    bool joinable() const noexcept { return thread_.joinable(); }
    void join() { thread_.join(); }

private:
    std::thread thread_;
};

}  // namespace testrun
