/*
 * Supplies the operating-system calls the runner needs in two variants, one on the Windows C
 * runtime and console API, one on POSIX, and the preprocessor keeps exactly one. Console access
 * goes through a Console object on Windows and is a null pointer elsewhere, so a caller has to
 * test the pointer first.
 */
#include "platform.hpp"

#include "console_attribute_terminal.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace testrun::platform {

#ifdef _WIN32

namespace {

class WindowsConsole final : public Console {
public:
    Handle std_output_handle() override {
        // GetStdHandle reports failure as INVALID_HANDLE_VALUE and a process without standard
        // output as null; both become null, so callers have one case to test.
        HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
        if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return nullptr;
        return handle;
    }
    std::optional<std::uint16_t> text_attributes(Handle handle) override {
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (!::GetConsoleScreenBufferInfo(static_cast<HANDLE>(handle), &info)) return std::nullopt;
        return static_cast<std::uint16_t>(info.wAttributes);
    }
    bool set_text_attributes(Handle handle, std::uint16_t attributes) override {
        return ::SetConsoleTextAttribute(static_cast<HANDLE>(handle), attributes) != 0;
    }
};

}  // namespace

std::ptrdiff_t write_some(int fd, const void* data, std::size_t size) {
    // _write returns its count as an int, so larger sizes are cut to 0x40000000 bytes: a 3 GiB
    // buffer needs at least three calls.
    const int chunk = size > 0x4000'0000 ? 0x4000'0000 : static_cast<int>(size);
    return ::_write(fd, data, static_cast<unsigned>(chunk));
}

bool is_terminal(int fd) { return ::_isatty(fd) != 0; }

void use_binary_mode(int fd) { ::_setmode(fd, _O_BINARY); }

std::uint64_t current_thread_id() { return ::GetCurrentThreadId(); }

std::unique_ptr<Console> open_system_console() { return std::make_unique<WindowsConsole>(); }

#else

std::ptrdiff_t write_some(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);
}

bool is_terminal(int fd) { return ::isatty(fd) != 0; }

void use_binary_mode(int /*fd*/) {}

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(::gettid()); }

std::unique_ptr<Console> open_system_console() { return nullptr; }

#endif

}  // namespace testrun::platform
