#include "child_process.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "command_line.hpp"
#include "containment.hpp"
#include "hook_processes.hpp"
#include "kept_output.hpp"
#include "native_handle.hpp"
#include "small_thread.hpp"
#include "wide_text.hpp"

namespace primer {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_windows_error(DWORD error, const char* what) {
    throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

[[noreturn]] void throw_last_error(const char* what) {
    throw_windows_error(::GetLastError(), what);
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Neither end inheritable: the child's end is made so alone, and named in the
// start's handle list, so that no other start in this process inherits it.
Pipe make_pipe() {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) throw_last_error("CreatePipe");
    return Pipe{UniqueFd(read_end), UniqueFd(write_end)};
}

void make_inheritable(const UniqueFd& handle) {
    if (!::SetHandleInformation(handle.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        throw_last_error("SetHandleInformation");
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring_view name_of(std::wstring_view entry) {
    // "=C:=C:\\dir": the drive's current directory, named by what follows
    // its leading '='.
    return entry.substr(0, entry.find(L'=', 1));
}

// The process environment as it is now, entries as UTF-16.
std::vector<std::wstring> inherited_environment() {
    std::vector<std::wstring> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* entry = block; *entry != L'\0';) {
        const std::wstring_view text(entry);
        entries.emplace_back(text);
        entry += text.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
    return entries;
}

std::vector<std::wstring> wide_child_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::wstring> entries = inherited_environment();
    for (const EnvChange& change : changes) {
        if (change.name.empty() || change.name.find('=') != std::string::npos ||
            holds_nul(change.name) || (change.value && holds_nul(*change.value))) {
            throw_windows_error(ERROR_INVALID_PARAMETER, "environment");
        }
        const std::wstring name = wide_from_utf8(change.name);
        // Names are compared as Windows compares them: without case.
        std::erase_if(entries,
                      [&](const std::wstring& entry) { return same_name(name_of(entry), name); });
        if (change.value) entries.push_back(name + L"=" + wide_from_utf8(*change.value));
    }
    // Sorted without case, as the system keeps an environment block.
    std::stable_sort(
        entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
            return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                          static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
        });
    return entries;
}

// "NAME=VALUE\0...\0\0".
std::wstring environment_block(const std::vector<std::wstring>& entries) {
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// The program CreateProcessW is given: a path as it is, a bare name looked up
// as the system's search would (with ".exe" when it has no extension).
std::wstring program_path(const std::string& program) {
    const std::wstring name = wide_from_utf8(program);
    if (program.find_first_of("/\\:") != std::string::npos) return name;
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::SearchPathW(nullptr, name.c_str(), L".exe",
                                           static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (length == 0) throw_last_error("SearchPathW");
        if (length < found.size()) {
            found.resize(length);
            return found;
        }
        found.resize(length);
    }
}

// A Job Object that kills everything in it when its last handle closes, and
// lets nothing break away from it.
UniqueFd make_job() {
    UniqueFd job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.is_open()) throw_last_error("CreateJobObjectW");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        throw_last_error("SetInformationJobObject");
    }
    return job;
}

// The list of inherited handles a start names, freed on every path.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<unsigned char[]>(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size))
            throw_last_error("InitializeProcThreadAttributeList");
        initialised_ = true;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            throw_last_error("UpdateProcThreadAttribute");
        }
    }
    ~HandleList() {
        if (initialised_) ::DeleteProcThreadAttributeList(list_);
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::unique_ptr<unsigned char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool initialised_ = false;
};

struct Started {
    UniqueFd process;
    UniqueFd thread;
};

// Starts the program suspended, joins it to `job` and lets it run: it never
// runs a moment outside the job, so nothing it starts can escape it.
Started start_in_job(const ChildRequest& request, const UniqueFd& job,
                     const std::vector<std::wstring>& environment, HANDLE input, HANDLE output,
                     HANDLE errors) {
    const std::wstring program = program_path(request.program);
    std::vector<std::string> arguments{request.program};
    arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
    const std::optional<std::string> quoted = quoted_command_line(arguments);
    if (!quoted) throw_windows_error(ERROR_INVALID_PARAMETER, "command line");
    std::wstring command_line = wide_from_utf8(*quoted);
    std::wstring block = environment_block(environment);

    const HandleList inherited({input, output, errors});
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = errors;
    startup.lpAttributeList = inherited.get();
    // A process group of its own: Ctrl+C at the console is the suite's to
    // handle, and reaches the hook only as the end of its job.
    const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                          block.data(), nullptr, &startup.StartupInfo, &info)) {
        throw_last_error("CreateProcessW");
    }
    Started started{UniqueFd(info.hProcess), UniqueFd(info.hThread)};
    if (!::AssignProcessToJobObject(job.get(), started.process.get())) {
        const DWORD error = ::GetLastError();
        ::TerminateProcess(started.process.get(), 1);
        ::WaitForSingleObject(started.process.get(), INFINITE);
        throw_windows_error(error, "AssignProcessToJobObject");
    }
    return started;
}

constexpr std::size_t READ_SIZE = 65536;

using Watch = std::function<void(std::string_view)>;

// One pipe drained on its own thread. Its reads block; when the run gives up
// on it, `give_up` is set and the pending read cancelled (CancelIoEx), again
// until the thread has seen it, since a cancel that comes before the read
// begins cancels nothing.
struct Drain {
    explicit Drain(UniqueFd handle) : pipe(std::move(handle)) {}
    std::mutex mutex;  // over closing `pipe` and cancelling its I/O
    UniqueFd pipe;
    Collected collected;
    std::atomic<bool> give_up{false};
    std::atomic<bool> done{false};
};

void read_all(Drain& drain, std::size_t limit, const Watch* watch) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[READ_SIZE]);
    if (buffer == nullptr) {
        drain.done = true;
        return;
    }
    while (!drain.give_up.load()) {
        DWORD count = 0;
        if (!::ReadFile(drain.pipe.get(), buffer.get(), static_cast<DWORD>(READ_SIZE), &count,
                        nullptr)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE) drain.collected.ended = true;
            if (error == ERROR_OPERATION_ABORTED) continue;  // give_up says whether to stop
            if (error != ERROR_BROKEN_PIPE) drain.collected.bytes.clear();
            break;
        }
        if (count == 0) continue;
        keep(drain.collected, buffer.get(), count, limit);
        if (watch != nullptr && *watch) (*watch)(std::string_view(buffer.get(), count));
    }
    drain.done = true;
}

// Stops a drain that has not reached its end: cancels its read until the
// thread has noticed, then joins it.
void stop_drain(Drain& drain, std::optional<SmallThread>& thread) {
    if (!thread) return;
    drain.give_up = true;
    while (!drain.done.load()) {
        {
            std::lock_guard lock(drain.mutex);
            if (drain.pipe.is_open()) ::CancelIoEx(drain.pipe.get(), nullptr);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    thread->join();
}

// Waits for a drain to reach its end, until `until`.
void wait_for_drain(const Drain& drain, Clock::time_point until) {
    while (!drain.done.load() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void write_all(Drain& input, std::string_view bytes) {
    while (!bytes.empty() && !input.give_up.load()) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 16));
        DWORD written = 0;
        // Fails once the child has gone or closed its input: not an error.
        if (!::WriteFile(input.pipe.get(), bytes.data(), piece, &written, nullptr)) {
            if (::GetLastError() == ERROR_OPERATION_ABORTED) continue;
            break;
        }
        bytes.remove_prefix(written);
    }
    std::lock_guard lock(input.mutex);
    input.pipe.reset();  // the child's end of input
    input.done = true;
}

// The processes still in the job, as "PID, ...", for the run's record; empty
// when none is.
std::string left_in_job(HANDLE job) {
    constexpr DWORD MOST = 64;
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[MOST];
    } ids{};
    ids.list.NumberOfAssignedProcesses = MOST;
    if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr))
        return {};
    std::string text;
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
        if (!text.empty()) text += ", ";
        text += std::to_string(ids.list.ProcessIdList[i]);
    }
    return text;
}

// Ends everything in the job and waits, a few seconds at most, until nothing
// is left in it.
std::string end_job(HANDLE job) {
    ::TerminateJobObject(job, 1);
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                         sizeof accounting, nullptr) ||
            accounting.ActiveProcesses == 0) {
            return {};
        }
        if (Clock::now() >= until) return left_in_job(job);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Ends the job on every path: an exception while the hook runs included.
struct JobEnder {
    HANDLE job;
    bool ended = false;
    ~JobEnder() {
        if (ended) return;
        ::TerminateJobObject(job, 1);
        forget_live_job(job);
    }
};

}  // namespace

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::string> entries;
    for (const std::wstring& entry : wide_child_environment(changes))
        entries.push_back(utf8_from_wide(entry));
    return entries;
}

ChildResult run_child(const ChildRequest& request) {
    // No PID namespaces here; the Job Object already ends all the hook starts.
    if (request.own_pid_namespace) throw NamespaceRefused(ERROR_NOT_SUPPORTED);
    if (holds_nul(request.program)) throw_windows_error(ERROR_INVALID_PARAMETER, "argument");
    for (const std::string& argument : request.arguments) {
        if (holds_nul(argument)) throw_windows_error(ERROR_INVALID_PARAMETER, "argument");
    }
    const std::vector<std::wstring> environment = wide_child_environment(request.env_changes);

    Pipe input = make_pipe();
    Pipe output = make_pipe();
    Pipe errors = make_pipe();
    make_inheritable(input.read_end);
    make_inheritable(output.write_end);
    make_inheritable(errors.write_end);

    const UniqueFd job = make_job();
    Started started;
    const int rc = start_live_job(job.get(), [&] {
        started = start_in_job(request, job, environment, input.read_end.get(),
                               output.write_end.get(), errors.write_end.get());
    });
    if (rc == RUN_ENDING) throw ChildRefused();
    JobEnder ender{job.get()};
    std::optional<Clock::time_point> deadline;
    if (request.time_limit) deadline = Clock::now() + *request.time_limit;
    if (::ResumeThread(started.thread.get()) == static_cast<DWORD>(-1))
        throw_last_error("ResumeThread");
    started.thread.reset();

    // The child holds its own ends now; ours must go, or the readers would
    // never see the end of output.
    input.read_end.reset();
    output.write_end.reset();
    errors.write_end.reset();

    Drain feed(std::move(input.write_end));
    Drain out(std::move(output.read_end));
    Drain err(std::move(errors.read_end));
    // Declared after the drains they use, so that they are joined first.
    std::optional<SmallThread> writer;
    std::optional<SmallThread> output_reader;
    std::optional<SmallThread> error_reader;
    const std::string_view payload = request.stdin_bytes;
    const std::size_t limit = request.kept_bytes;
    const Watch* watch_output = &request.watch_stdout;
    // Whatever path leaves this function, no thread is left blocked in a read.
    struct Stopper {
        Drain& feed;
        Drain& out;
        Drain& err;
        std::optional<SmallThread>& writer;
        std::optional<SmallThread>& output_reader;
        std::optional<SmallThread>& error_reader;
        ~Stopper() {
            stop_drain(feed, writer);
            stop_drain(out, output_reader);
            stop_drain(err, error_reader);
        }
    } stopper{feed, out, err, writer, output_reader, error_reader};
    writer.emplace([&feed, payload] { write_all(feed, payload); });
    output_reader.emplace([&out, limit, watch_output] { read_all(out, limit, watch_output); });
    error_reader.emplace([&err, limit] { read_all(err, limit, nullptr); });

    ChildResult result;
    DWORD wait_ms = INFINITE;
    if (deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        wait_ms = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
    }
    const DWORD waited = ::WaitForSingleObject(started.process.get(), wait_ms);
    if (waited == WAIT_FAILED) throw_last_error("WaitForSingleObject");
    if (waited == WAIT_TIMEOUT) {
        result.timed_out = true;
        ::TerminateJobObject(job.get(), 1);
        ::WaitForSingleObject(started.process.get(), INFINITE);
    }
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(started.process.get(), &exit_code))
        throw_last_error("GetExitCodeProcess");
    // Whatever the child left running goes with it.
    result.sweep_left = end_job(job.get());
    ender.ended = true;
    forget_live_job(job.get());
    // Everything that could hold the pipes was in the job; only a handle
    // duplicated into a process outside it can keep them open longer.
    const auto grace_end = Clock::now() + request.output_grace;
    wait_for_drain(out, grace_end);
    wait_for_drain(err, grace_end);
    stop_drain(feed, writer);
    stop_drain(out, output_reader);
    stop_drain(err, error_reader);

    // Kept as the wait status: decode_wait_status reads it back whole.
    result.wait_status = static_cast<int>(exit_code);
    result.stdout_bytes = std::move(out.collected.bytes);
    result.stderr_bytes = std::move(err.collected.bytes);
    result.stdout_not_kept = out.collected.not_kept;
    result.stderr_not_kept = err.collected.not_kept;
    return result;
}

}  // namespace primer
