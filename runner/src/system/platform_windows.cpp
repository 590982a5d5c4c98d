// The Windows side of platform.hpp; platform.cpp is the POSIX side.
#include "system/platform.hpp"

#include <windows.h>
// After windows.h, which these need.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "system/console_attribute_terminal.hpp"
#include "system/msys_pty_name.hpp"

namespace testrun::platform {
namespace {

class WindowsConsole final : public Console {
public:
    Handle std_output_handle() override {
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

struct ThreadStart {
    ThreadEntry entry;
    void* argument;
};

unsigned __stdcall thread_trampoline(void* raw) {
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.entry(start.argument);
    return 0;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// The name of the pipe behind `handle` ("\msys-...-pty0-to-master"), as far as
// it is plain ASCII; empty when the system does not tell it.
std::string pipe_name(HANDLE handle) {
    // FILE_NAME_INFO holds the length and then the name in UTF-16, unterminated.
    alignas(FILE_NAME_INFO) std::array<unsigned char, sizeof(FILE_NAME_INFO) + 512> buffer{};
    if (!::GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(),
                                        static_cast<DWORD>(buffer.size()))) {
        return {};
    }
    const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
    std::string name;
    for (DWORD i = 0; i < info->FileNameLength / sizeof(WCHAR); ++i) {
        const WCHAR c = info->FileName[i];
        // A name the pattern could match is ASCII; anything else rules it out.
        if (c == 0 || c > 0x7F) return {};
        name.push_back(static_cast<char>(c));
    }
    return name;
}

}  // namespace

std::ptrdiff_t write_some(int fd, const void* data, std::size_t size) {
    const unsigned chunk = size > 0x4000'0000 ? 0x4000'0000U : static_cast<unsigned>(size);
    const int written = ::_write(fd, data, chunk);
    // msvcrt reports a pipe whose reader has gone as EINVAL; it is EPIPE.
    if (written < 0 && (_doserrno == ERROR_NO_DATA || _doserrno == ERROR_BROKEN_PIPE))
        errno = EPIPE;
    return written;
}

bool is_terminal(int fd) {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
    switch (::GetFileType(handle)) {
        case FILE_TYPE_CHAR: {
            // The null device is a character device too; only a console has a mode.
            DWORD mode = 0;
            return ::GetConsoleMode(handle, &mode) != 0;
        }
        case FILE_TYPE_PIPE: return is_msys_pty_name(pipe_name(handle));
        default: return false;
    }
}

void use_binary_mode(int fd) { ::_setmode(fd, _O_BINARY); }

// Windows has no FIFOs that hold an opening writer, so nothing here waits.
int open_log_file(const std::string& path) {
    return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
}

void close_file(int fd) { ::_close(fd); }

std::string error_message(int error_number) {
    char buffer[256] = {};
    if (::strerror_s(buffer, sizeof buffer, error_number) != 0) return "Unknown error";
    return buffer;
}

void ignore_broken_pipe() {
    // Windows has no SIGPIPE: a write to a pipe without reader fails (EPIPE,
    // see write_some), which ends the run as an output error.
}

void exit_now(int status) {
    // msvcrt has no quick_exit; _exit skips the same destructors and atexit
    // functions, and the runner registers no at_quick_exit functions.
    std::fflush(nullptr);
    ::_exit(status);
}

std::uint64_t current_thread_id() { return ::GetCurrentThreadId(); }

void set_current_thread_system_name(std::string_view name) {
    // SetThreadDescription came with Windows 10 1607: looked up, not linked.
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (describe == nullptr) return;
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(),
                          length);
    describe(::GetCurrentThread(), wide.c_str());
}

// One page: the system rounds any reservation up to its granularity anyway.
std::size_t minimum_thread_stack() { return 4096; }

int start_thread(std::size_t stack_size, ThreadEntry entry, void* argument, ThreadHandle& started) {
    // A stack the system cannot give is refused as Linux refuses it: no thread
    // to be had, so the caller runs the work itself.
    if (stack_size > 0xFFFF'FFFFU) return EAGAIN;
    auto* start = new (std::nothrow) ThreadStart{entry, argument};
    if (start == nullptr) return EAGAIN;
    // The size is what the thread reserves, as a POSIX stack size is; without
    // the flag it would only be the part committed at the start.
    const std::uintptr_t thread =
        ::_beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_trampoline, start,
                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) {
        const int error = errno;
        delete start;
        // Memory for the stack or the thread ran out (ENOMEM, or EACCES for
        // "insufficient resources"): the would-block kind, as on Linux.
        return (error == EINVAL) ? EINVAL : EAGAIN;
    }
    started.value = thread;
    return 0;
}

void join_thread(ThreadHandle thread) {
    const auto handle = reinterpret_cast<HANDLE>(thread.value);
    ::WaitForSingleObject(handle, INFINITE);
    ::CloseHandle(handle);
}

void detach_thread(ThreadHandle thread) { ::CloseHandle(reinterpret_cast<HANDLE>(thread.value)); }

std::unique_ptr<Console> open_system_console() { return std::make_unique<WindowsConsole>(); }

}  // namespace testrun::platform
