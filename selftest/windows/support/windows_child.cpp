/*
 * Runs a child process for a test with chosen arguments, environment and stdout target, and
 * gathers its output, exit code and any problem text. run_child builds the stdout and stderr
 * handles first, starts the child with them, then closes its own copies of the write ends so the
 * pipes can end. Reader threads drain the pipes while the main thread waits for the child,
 * optionally sends it a console event once a given text shows up on stderr, and kills it after the
 * watchdog time. The collected text is taken only after the child has exited.
 */
#include "windows/support/windows_child.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace selftest {
namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    // The first call only measures. The length is passed explicitly, so no terminating NUL is
    // counted or written; a zero length would make the call fail, which is why empty text returns
    // earlier.
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
    return wide;
}

// Reads the calling thread's last error code, so it has to run before another API call can
// overwrite that code.
std::string last_error(const char* what) {
    return std::string(what) + " failed: " + std::to_string(::GetLastError());
}

bool same_name(const std::wstring& entry, const std::wstring& name) {
    // The name must be followed directly by '='. For TERM, "TERM=xterm" has '=' at index 4 and
    // goes on to the comparison, while "TERMINAL=x" has 'I' there and is refused.
    if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
    return ::CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                  static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// Picks the inherited variables that are dropped, so the child sees them only when the request
// sets them. The last test is a prefix match without regard to case; an entry shorter than 8
// characters compares unequal.
bool controlled(const std::wstring& entry) {
    return same_name(entry, L"TERM") || same_name(entry, L"MSYSCON") ||
           ::CompareStringOrdinal(entry.data(), std::min<int>(8, static_cast<int>(entry.size())),
                                  L"TESTRUN_", 8, TRUE) == CSTR_EQUAL;
}

// This process's environment with the request's changes, as CreateProcessW
// takes it: NAME=VALUE entries, each ended by a NUL, and one more NUL.
std::wstring environment_block(const ChildRequest& request) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* at = block; *at != L'\0'; at += std::wcslen(at) + 1) {
            if (!controlled(at)) entries.emplace_back(at);
        }
        ::FreeEnvironmentStringsW(block);
    }
    // Changes apply in order. The old entry goes first, in whatever case it was spelled, so a name
    // never ends up twice; a change without a value just removes the variable.
    for (const auto& [name, value] : request.environment) {
        const std::wstring wide_name = widen(name);
        std::erase_if(entries,
                      [&](const std::wstring& entry) { return same_name(entry, wide_name); });
        if (value) entries.push_back(wide_name + L"=" + widen(*value));
    }
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

// Quoted as the C runtime splits a command line again.
std::wstring quoted(const std::wstring& argument) {
    // An empty argument must still be quoted, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote. One backslash followed by a quote
        // becomes 1 * 2 + 1 = 3 backslashes and the quote; before any other character the count
        // stays as it was.
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text.push_back(c);
    }
    text.append(backslashes * 2, L'\\');
    text.push_back(L'"');
    return text;
}

// Collects one stream until its writers are gone, and wakes a waiter when a
// given text has arrived.
class StreamReader {
public:
    explicit StreamReader(HANDLE read_end) : read_end_(read_end), thread_([this] { run(); }) {}
    // Owns the read end and closes it only after the thread has stopped using it. The join blocks
    // until the stream ends, so this process must have closed its own write end before.
    ~StreamReader() {
        if (thread_.joinable()) thread_.join();
        ::CloseHandle(read_end_);
    }
    // Blocks until the stream ends, then returns everything read. Call it at most once, since a
    // second join would throw; the destructor then finds nothing left to join.
    std::string finish() {
        thread_.join();
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool wait_for(const std::string& wanted, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The end of the stream also stops the wait, so a child that exits early doesn't cost the
        // full limit. The second search, still under the lock, tells a match from a mere end.
        return changed_.wait_for(lock, limit, [&] {
            return text_.find(wanted) != std::string::npos || ended_;
        }) && text_.find(wanted) != std::string::npos;
    }

private:
    void run() {
        char buffer[4096];
        DWORD count = 0;
        // The read blocks outside the lock, so a waiter can search the text meanwhile. Once the
        // last write end is closed, ReadFile fails and the loop ends.
        while (::ReadFile(read_end_, buffer, sizeof buffer, &count, nullptr) && count > 0) {
            std::lock_guard lock(mutex_);
            text_.append(buffer, count);
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    HANDLE read_end_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
    // Declared last so that it's constructed last: run() starts at once and uses the members
    // above.
    std::thread thread_;
};

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

// An anonymous pipe whose write end the child inherits.
bool make_pipe(HANDLE& read_end, HANDLE& write_end) {
    // The attributes make both ends inheritable, so the read end has the flag cleared again.
    // Otherwise the child would hold a read end too, and closing ours would not break the pipe.
    SECURITY_ATTRIBUTES attributes = inheritable();
    if (!::CreatePipe(&read_end, &write_end, &attributes, 0)) return false;
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    return true;
}

bool make_named_pipe(const std::string& name, HANDLE& read_end, HANDLE& write_end) {
    const std::wstring path = L"\\\\.\\pipe\\" + widen(name);
    read_end = ::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                  4096, 4096, 0, nullptr);
    if (read_end == INVALID_HANDLE_VALUE) return false;
    SECURITY_ATTRIBUTES attributes = inheritable();
    // Opening the path connects to the single instance created above, so no separate wait for a
    // client is needed. Only this end is inheritable.
    write_end =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, OPEN_EXISTING, 0, nullptr);
    if (write_end == INVALID_HANDLE_VALUE) {
        ::CloseHandle(read_end);
        return false;
    }
    return true;
}

}  // namespace

std::wstring beside_this_program(const std::wstring& name) {
    std::wstring path(32768, L'\0');
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    // Keeps the directory with its separator: C:\t\a.exe and b.exe give C:\t\b.exe. Without a
    // separator, npos + 1 wraps to 0 and the bare name is returned.
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// Signals one process instead of a whole console group by starting the routine there, with the
// event code as the thread's argument. True means only that the thread was created, not that the
// child has handled the event.
bool send_console_event(HANDLE process, DWORD event, std::string& problem) {
    // The routine the console itself starts in each process it signals;
    // system DLLs lie at the same address in every process of a session.
    FARPROC routine = nullptr;
    for (const wchar_t* module : {L"kernelbase.dll", L"kernel32.dll"}) {
        if (HMODULE loaded = ::GetModuleHandleW(module))
            routine = ::GetProcAddress(loaded, "CtrlRoutine");
        if (routine != nullptr) break;
    }
    if (routine == nullptr) {
        problem = "no CtrlRoutine in kernelbase.dll or kernel32.dll";
        return false;
    }
    HANDLE thread = ::CreateRemoteThread(
        process, nullptr, 0,
        reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(routine)),
        reinterpret_cast<void*>(static_cast<std::uintptr_t>(event)), 0, nullptr);
    if (thread == nullptr) {
        problem = last_error("CreateRemoteThread");
        return false;
    }
    ::CloseHandle(thread);
    return true;
}

ChildResult run_child(const ChildRequest& request) {
    ChildResult result;
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    HANDLE err_read = nullptr;
    HANDLE err_write = nullptr;
    switch (request.output) {
        case OutputTo::Pipe:
            if (!make_pipe(out_read, out_write)) result.problem = last_error("CreatePipe");
            break;
        case OutputTo::ClosedPipe:
            if (!make_pipe(out_read, out_write)) result.problem = last_error("CreatePipe");
            ::CloseHandle(out_read);
            // A null read end means no reader is created below, so result.out stays empty; the
            // console case works the same way.
            out_read = nullptr;
            break;
        case OutputTo::NamedPipe:
            if (!make_named_pipe(request.pipe_name, out_read, out_write)) {
                result.problem = last_error("CreateNamedPipe");
            }
            break;
        case OutputTo::Console: {
            SECURITY_ATTRIBUTES attributes = inheritable();
            out_write = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                      OPEN_EXISTING, 0, nullptr);
            if (out_write == INVALID_HANDLE_VALUE)
                result.problem = last_error("CreateFile(CONOUT$)");
            break;
        }
    }
    if (!result.problem.empty()) return result;
    if (!make_pipe(err_read, err_write)) {
        result.problem = last_error("CreatePipe");
        return result;
    }
    SECURITY_ATTRIBUTES attributes = inheritable();
    HANDLE null_input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &attributes, OPEN_EXISTING, 0, nullptr);

    std::wstring command_line = quoted(request.program);
    for (const std::string& argument : request.arguments)
        command_line += L" " + quoted(widen(argument));
    std::wstring environment = environment_block(request);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process{};
    // The command line is passed as a mutable buffer because CreateProcessW may write to it.
    // Handle inheritance must be on for the three standard handles to reach the child.
    const bool started = ::CreateProcessW(request.program.c_str(), command_line.data(), nullptr,
                                          nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                          environment.data(), nullptr, &startup, &process);
    if (!started) result.problem = last_error("CreateProcess");
    // Only the child holds the write ends now: the readers end with it.
    ::CloseHandle(out_write);
    ::CloseHandle(err_write);
    ::CloseHandle(null_input);
    // The readers are created even if the start failed: their streams end at once, and their
    // destructors close the read ends. For a running child they must drain before the wait below,
    // or a full pipe would block it.
    std::optional<StreamReader> out;
    if (out_read != nullptr) out.emplace(out_read);
    StreamReader err(err_read);
    if (!started) return result;
    ::CloseHandle(process.hThread);

    // A missing text or failed event is only noted in the problem; the child is still waited for
    // and reaped below. This wait and the next each get the full watchdog, so with 5 s a run can
    // take about 10 s.
    if (request.console_event) {
        if (!err.wait_for(request.interrupt_after, request.watchdog)) {
            result.problem = "the child never wrote \"" + request.interrupt_after + "\"";
        } else {
            send_console_event(process.hProcess, *request.console_event, result.problem);
        }
    }
    if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(request.watchdog.count())) ==
        WAIT_TIMEOUT) {
        ::TerminateProcess(process.hProcess, 1);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        // Termination is asynchronous, hence the second wait before the exit code is read. A child
        // killed this way reports the exit code 1 given to TerminateProcess.
        result.timed_out = true;
    }
    ::GetExitCodeProcess(process.hProcess, &result.exit_code);
    ::CloseHandle(process.hProcess);
    if (out) result.out = out->finish();
    result.err = err.finish();
    return result;
}

}  // namespace selftest
