// The suite's side of the cleanup helper on Windows (reaper.hpp): starts it,
// hands it each home, and gives it up when it does not answer.
//
// On Windows the helper only keeps homes. Each hook run's Job Object (with
// kill-on-close) ends everything the hook started when the suite dies,
// however it dies, so no process needs a helper; a home does. The helper is
// this program's own executable started with a private argument, as the
// Linux reaper is a fork of the suite: nothing else has to be found or
// shipped beside the suite, and it is always the same build. It is started
// detached from the console (Ctrl+C, Ctrl+Break and closing the console
// reach the suite alone, whose early-end clean-ups still talk to it), with no
// standard handles (a pipeline reading the suite's output ends with the
// suite) and the system directory as its working directory (it keeps no
// directory of the user's in use). The suite makes each home itself and
// hands a duplicate of the home's handle to the helper before the hook can
// see the home; the helper answers once it holds it. When the suite's end of
// the pipe closes, it removes through those handles whatever it still holds.
#include "reaper.hpp"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "home_directory.hpp"
#include "reaper_protocol_windows.hpp"
#include "system.hpp"
#include "wide_text.hpp"

namespace primer::reaper {
namespace {

using namespace protocol;

// The suite waits this long for an answer before it gives the helper up.
// Every request is answered at once (nothing the helper does for one waits).
constexpr DWORD ANSWER_PATIENCE_MS = 5000;
// And this long for a helper it gave up to end.
constexpr DWORD LOSS_PATIENCE_MS = 2000;

// Only our tests set it: the helper is started from this program instead of
// the suite's own executable, so that a path where nothing is shows the
// suite going on without a helper. Outside the PRIMER_ family, which the
// suite reads as its user's settings.
constexpr wchar_t PROGRAM_VARIABLE_FOR_TESTS[] = L"SELFTEST_REAPER_PROGRAM";

// The suite's end of the pipe (overlapped, so that a wait has a bound) and
// the helper's process. Guarded: one request and its answer at a time, and a
// scenario abandoned at exit never uses a handle that finish() closed.
struct Link {
    std::mutex mutex;
    UniqueFd pipe;
    UniqueFd process;
    UniqueFd io_done;  // the event of the pipe's overlapped I/O
    std::atomic<DWORD> pid{0};
    std::uint64_t next_ticket = 1;
    bool started = false;
};

Link& link() {
    // Never destroyed: abandoned scenarios may still ask while the process ends.
    static Link* state = new Link;
    return *state;
}

constexpr std::string_view FALLBACK_CONSEQUENCE =
    "a suite that ends abruptly (killed, or crashed) may leave homes behind\n";

void say(std::string_view line) noexcept {
    const HANDLE error_stream = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    ::WriteFile(error_stream, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string message_of(DWORD error) {
    std::string message = windows_error_message(error);
    return message.empty() ? "error " + std::to_string(error) : message;
}

void say_not_started(const char* what, DWORD error) noexcept {
    try {
        std::string line =
            "warning: could not start the process that cleans up after an abrupt end (";
        line += what;
        line += ": ";
        line += message_of(error);
        line += "); ";
        line += FALLBACK_CONSEQUENCE;
        say(line);
    } catch (const std::bad_alloc&) {
        say("warning: could not start the process that cleans up after an abrupt end\n");
    }
}

// Gives the helper up: ended, so that no home is held by a process the
// suite no longer talks to. Called with the link locked.
void lose_helper(Link& state, std::string_view why) noexcept {
    state.pipe.reset();
    state.pid.store(0);
    ::TerminateProcess(state.process.get(), 1);
    ::WaitForSingleObject(state.process.get(), LOSS_PATIENCE_MS);
    state.process.reset();
    try {
        std::string line = "warning: the process that cleans up after an abrupt end ";
        line += why;
        line += "; the suite goes on without it, and ";
        line += FALLBACK_CONSEQUENCE;
        say(line);
    } catch (const std::bad_alloc&) {
        say("warning: the process that cleans up after an abrupt end was given up\n");
    }
}

enum class Io { Done, Failed, TimedOut };

// Waits, within the patience, for an overlapped read or write on the pipe
// that `begun` says was started. A wait that runs out cancels it.
Io await_io(Link& state, OVERLAPPED& io, BOOL begun, DWORD& bytes) noexcept {
    if (!begun && ::GetLastError() != ERROR_IO_PENDING) return Io::Failed;
    if (::WaitForSingleObject(io.hEvent, ANSWER_PATIENCE_MS) != WAIT_OBJECT_0) {
        ::CancelIoEx(state.pipe.get(), &io);
        // The OVERLAPPED lives on this stack: the cancelled call must be over.
        return ::GetOverlappedResult(state.pipe.get(), &io, &bytes, TRUE) ? Io::Done : Io::TimedOut;
    }
    return ::GetOverlappedResult(state.pipe.get(), &io, &bytes, FALSE) ? Io::Done : Io::Failed;
}

// Sends the request (given a fresh ticket unless it names a home's) and
// waits for its reply: the helper's error (0 when it did what was asked), or
// nothing when it did not answer; it is then given up. Called with the link
// locked.
std::optional<DWORD> exchange(Link& state, Request& request) noexcept {
    if (request.ticket == 0) request.ticket = state.next_ticket++;
    OVERLAPPED io{};
    io.hEvent = state.io_done.get();
    DWORD bytes = 0;
    Io done = await_io(
        state, io, ::WriteFile(state.pipe.get(), &request, sizeof request, nullptr, &io), bytes);
    if (done == Io::Done && bytes == sizeof request) {
        if (after_request_sent_for_tests != nullptr) after_request_sent_for_tests();
        Reply reply{};
        io = OVERLAPPED{};
        io.hEvent = state.io_done.get();
        done = await_io(state, io, ::ReadFile(state.pipe.get(), &reply, sizeof reply, nullptr, &io),
                        bytes);
        if (done == Io::Done && bytes == sizeof reply && reply.ticket == request.ticket) {
            return reply.error;
        }
    }
    lose_helper(state, done == Io::TimedOut ? "did not answer within " +
                                                  std::to_string(ANSWER_PATIENCE_MS / 1000) + " s"
                                            : std::string("has gone"));
    return std::nullopt;
}

// The program the helper is started from: this one, or the one our tests name.
std::wstring helper_program() {
    std::wstring program(MAX_PATH, L'\0');
    DWORD length = ::GetEnvironmentVariableW(PROGRAM_VARIABLE_FOR_TESTS, program.data(),
                                             static_cast<DWORD>(program.size()));
    if (length > program.size()) {
        program.resize(length);
        length = ::GetEnvironmentVariableW(PROGRAM_VARIABLE_FOR_TESTS, program.data(),
                                           static_cast<DWORD>(program.size()));
    }
    if (length > 0 && length < program.size()) {
        program.resize(length);
        return program;
    }
    for (;;) {
        length = ::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
        if (length == 0) return {};
        if (length < program.size()) break;
        program.resize(program.size() * 2);
    }
    program.resize(length);
    return program;
}

// PROC_THREAD_ATTRIBUTE_HANDLE_LIST naming one handle: the only one the
// helper inherits.
class InheritOnly {
public:
    explicit InheritOnly(HANDLE handle) : handle_(handle) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<unsigned char[]>(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            error_ = ::GetLastError();
            return;
        }
        initialised_ = true;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle_,
                                         sizeof handle_, nullptr, nullptr)) {
            error_ = ::GetLastError();
        }
    }
    ~InheritOnly() {
        if (initialised_) ::DeleteProcThreadAttributeList(list_);
    }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;
    DWORD error() const noexcept { return error_; }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

private:
    HANDLE handle_;
    std::unique_ptr<unsigned char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool initialised_ = false;
    DWORD error_ = 0;
};

// When this process was started as the helper: its end of the pipe.
std::optional<HANDLE> helper_pipe_argument() noexcept {
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr) return std::nullopt;
    std::optional<HANDLE> pipe;
    if (count == 3 && std::wcscmp(arguments[1], HELPER_ARGUMENT) == 0) {
        wchar_t* end = nullptr;
        const unsigned long long value = std::wcstoull(arguments[2], &end, 10);
        const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
        // Anything else (a user who typed the argument) runs as the suite,
        // whose option parser then refuses it.
        DWORD kind = 0;
        if (end != arguments[2] && *end == L'\0' && ::GetFileType(handle) == FILE_TYPE_PIPE &&
            ::GetNamedPipeInfo(handle, &kind, nullptr, nullptr, nullptr) &&
            (kind & PIPE_TYPE_MESSAGE) != 0 && (kind & PIPE_SERVER_END) == 0) {
            pipe = handle;
        }
    }
    ::LocalFree(arguments);
    return pipe;
}

void start_helper(Link& state) {
    const std::wstring program = helper_program();
    if (program.empty()) return say_not_started("GetModuleFileNameW", ::GetLastError());
    // A name no other process can guess in time; and were it taken, the
    // first-instance flag refuses to share it.
    const std::wstring name = L"\\\\.\\pipe\\primer-home-keeper-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(random_from_os().value_or(::GetTickCount64()));
    UniqueFd pipe(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        sizeof(Reply) * 16, sizeof(Request) * 16, 0, nullptr));
    if (!pipe.is_open()) return say_not_started("CreateNamedPipeW", ::GetLastError());
    // The helper's end: inheritable, but inherited by the helper alone (the
    // handle list), and closed here once it has it.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    UniqueFd helper_end(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable,
                                      OPEN_EXISTING, 0, nullptr));
    if (!helper_end.is_open()) return say_not_started("CreateFileW", ::GetLastError());
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(helper_end.get(), &mode, nullptr, nullptr)) {
        return say_not_started("SetNamedPipeHandleState", ::GetLastError());
    }
    UniqueFd io_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!io_done.is_open()) return say_not_started("CreateEventW", ::GetLastError());
    const InheritOnly inherit(helper_end.get());
    if (inherit.error() != 0) return say_not_started("UpdateProcThreadAttribute", inherit.error());
    std::wstring command_line = L"\"" + program + L"\" " + HELPER_ARGUMENT + L" " +
                                std::to_wstring(reinterpret_cast<std::uintptr_t>(helper_end.get()));
    wchar_t system_directory[MAX_PATH + 1] = {};
    const UINT system_length = ::GetSystemDirectoryW(system_directory, MAX_PATH + 1);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;  // and all three none
    startup.lpAttributeList = inherit.get();
    PROCESS_INFORMATION info{};
    const auto create = [&](DWORD flags) {
        return ::CreateProcessW(
            program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
            EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS | flags, nullptr,
            system_length > 0 && system_length <= MAX_PATH ? system_directory : nullptr,
            &startup.StartupInfo, &info);
    };
    // Out of the job the suite may run in (a CI system's), where that job
    // allows it, so that closing the job does not take the helper down with
    // the suite; a job that does not refuses the flag.
    if (!create(CREATE_BREAKAWAY_FROM_JOB)) {
        const DWORD refused = ::GetLastError();
        if (refused != ERROR_ACCESS_DENIED || !create(0)) {
            return say_not_started("CreateProcessW", ::GetLastError());
        }
    }
    ::CloseHandle(info.hThread);
    state.pipe = std::move(pipe);
    state.process = UniqueFd(info.hProcess);
    state.io_done = std::move(io_done);
    state.pid.store(info.dwProcessId);
    std::atexit(finish);
}

}  // namespace

void start() noexcept {
    if (const std::optional<HANDLE> pipe = helper_pipe_argument()) serve_as_helper(*pipe);
    Link& state = link();
    std::lock_guard lock(state.mutex);
    if (state.started) return;
    state.started = true;
    try {
        start_helper(state);
    } catch (const std::bad_alloc&) {
        say_not_started("memory", ERROR_NOT_ENOUGH_MEMORY);
    }
}

void finish() noexcept {
    Link& state = link();
    std::lock_guard lock(state.mutex);
    if (!state.pipe.is_open()) return;
    state.pipe.reset();
    state.pid.store(0);
    // Whatever it still holds goes now; once it has ended, nothing of the
    // run is left.
    if (::WaitForSingleObject(state.process.get(), ANSWER_PATIENCE_MS) != WAIT_OBJECT_0) {
        say("warning: the process that cleans up after an abrupt end had not ended " +
            std::to_string(ANSWER_PATIENCE_MS / 1000) +
            " s after the run; the suite exits without it\n");
    }
    state.process.reset();
}

ProcessId reaper_pid() noexcept { return link().pid.load(); }

// The suite is no subreaper on Windows: what a hook starts stays in its job.
bool owns_children() noexcept { return false; }

std::optional<MadeHome> make_home(NativeHandle parent_fd, const char* name) noexcept {
    Link& state = link();
    std::lock_guard lock(state.mutex);
    if (!state.pipe.is_open()) return std::nullopt;
    SysResult<UniqueFd> home = make_home_directory(parent_fd, name);
    if (!home) return MadeHome{home.error(), {}, 0};
    // The helper holds the home from here on, before the hook can see it.
    HANDLE held = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), home->get(), state.process.get(), &held, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        const DWORD error = ::GetLastError();
        try {
            lose_helper(state,
                        "could not be handed a home (DuplicateHandle: " + message_of(error) + ")");
        } catch (const std::bad_alloc&) {
            lose_helper(state, "could not be handed a home");
        }
        return MadeHome{0, std::move(*home), 0};
    }
    Request request{Kind::HoldHome, 0, 0, reinterpret_cast<std::uintptr_t>(held)};
    const std::optional<DWORD> error = exchange(state, request);
    if (!error) return MadeHome{0, std::move(*home), 0};  // its handles ended with it
    if (*error != 0) {
        try {
            lose_helper(state, "refused a home (" + message_of(*error) + ")");
        } catch (const std::bad_alloc&) {
            lose_helper(state, "refused a home");
        }
        return MadeHome{0, std::move(*home), 0};
    }
    return MadeHome{0, std::move(*home), request.ticket};
}

void forget_home(std::uint64_t ticket) noexcept {
    if (ticket == 0) return;
    Link& state = link();
    std::lock_guard lock(state.mutex);
    if (!state.pipe.is_open()) return;
    Request request{Kind::ForgetHome, 0, ticket, 0};
    // Answered once the helper has closed its handle: without POSIX
    // semantics the name of a deleted home goes only with the last handle.
    exchange(state, request);
}

std::optional<SysResult<ProcessId>> start_hook(const HookStart&) noexcept { return std::nullopt; }
std::optional<HookEnd> end_hook(ProcessId) noexcept { return std::nullopt; }
std::optional<SweepResult> kill_all_hooks() noexcept { return std::nullopt; }

}  // namespace primer::reaper
