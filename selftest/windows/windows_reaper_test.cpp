// The helper that cleans up after an abrupt end, on Windows: started by
// windows_reaper_probe as the suite starts it, it removes the homes a killed
// suite leaves, ends with a suite that ends normally, keeps no home from
// being removed, and a suite that cannot start it goes on with a warning.
// The suite itself killed while its hook runs: windows_scenarios_test.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "wide_text.hpp"

namespace {

std::wstring temporary_directory() {
    wchar_t path[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, path);
    return std::wstring(path, length);
}

bool exists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Removes what a test left, by paths (the test made it all).
void remove_tree(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                remove_tree(path + L"\\" + name);
            } else {
                ::DeleteFileW((path + L"\\" + name).c_str());
            }
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(path.c_str());
}

// A directory of the test's own for the probe's homes.
class Sandbox {
public:
    Sandbox() {
        static int serial = 0;
        path_ = temporary_directory() + L"primer-reaper-test-" +
                std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(serial++);
        remove_tree(path_);
        ::CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~Sandbox() { remove_tree(path_); }
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
};

std::string read_all(HANDLE pipe) {
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    return text;
}

// The probe as a child: its standard input and output in pipes, its
// standard error in a pipe read to its end once it has ended.
class Probe {
public:
    // `job`: the probe runs in it from its first instruction.
    Probe(const std::string& mode, const std::wstring& base, HANDLE job = nullptr) {
        wchar_t self[MAX_PATH];
        const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring program(self, length);
        program = program.substr(0, program.find_last_of(L'\\') + 1) + L"windows_reaper_probe.exe";
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE in_read = nullptr;
        HANDLE out_write = nullptr;
        HANDLE err_write = nullptr;
        ::CreatePipe(&in_read, &in_write_, &inherit, 0);
        ::CreatePipe(&out_read_, &out_write, &inherit, 0);
        ::CreatePipe(&err_read_, &err_write, &inherit, 0);
        for (HANDLE ours : {in_write_, out_read_, err_read_})
            ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in_read;
        startup.hStdOutput = out_write;
        startup.hStdError = err_write;
        std::wstring command = L"probe " + primer::wide_from_utf8(mode) + L" \"" + base + L"\"";
        PROCESS_INFORMATION info{};
        if (::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                             CREATE_SUSPENDED, nullptr, nullptr, &startup, &info)) {
            if (job == nullptr || ::AssignProcessToJobObject(job, info.hProcess)) {
                ::ResumeThread(info.hThread);
                process_ = info.hProcess;
            } else {
                ::TerminateProcess(info.hProcess, 1);
                ::CloseHandle(info.hProcess);
            }
            ::CloseHandle(info.hThread);
        }
        ::CloseHandle(in_read);
        ::CloseHandle(out_write);
        ::CloseHandle(err_write);
    }
    ~Probe() {
        if (process_ != nullptr) {
            ::TerminateProcess(process_, 1);
            ::WaitForSingleObject(process_, INFINITE);
            ::CloseHandle(process_);
        }
        for (HANDLE ours : {in_write_, out_read_, err_read_})
            if (ours != nullptr) ::CloseHandle(ours);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    bool started() const { return process_ != nullptr; }

    // Its output up to and with the line `last`.
    std::string read_until(const std::string& last) {
        while (output_.find(last) == std::string::npos) {
            char buffer[512];
            DWORD got = 0;
            if (!::ReadFile(out_read_, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
            output_.append(buffer, got);
        }
        return output_;
    }

    // Ends its standard input, so that it goes on and ends; its exit code.
    DWORD finish() {
        ::CloseHandle(in_write_);
        in_write_ = nullptr;
        output_ += read_all(out_read_);
        return wait();
    }
    DWORD kill() {
        ::TerminateProcess(process_, 9);
        return wait();
    }
    const std::string& output() const { return output_; }
    std::string errors() { return read_all(err_read_); }

private:
    DWORD wait() {
        ::WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        ::CloseHandle(process_);
        process_ = nullptr;
        return code;
    }

    HANDLE process_ = nullptr;
    HANDLE in_write_ = nullptr;
    HANDLE out_read_ = nullptr;
    HANDLE err_read_ = nullptr;
    std::string output_;
};

// What the probe said it made.
struct Made {
    unsigned long helper = 0;
    std::vector<std::wstring> homes;
};

Made made_from(const std::string& output) {
    Made made;
    std::size_t at = 0;
    while (at < output.size()) {
        const std::size_t end = output.find('\n', at);
        const std::string line = output.substr(at, end - at);
        at = end == std::string::npos ? output.size() : end + 1;
        if (line.rfind("helper ", 0) == 0) made.helper = std::stoul(line.substr(7));
        if (line.rfind("home ", 0) == 0)
            made.homes.push_back(primer::wide_from_utf8(line.substr(5)));
    }
    return made;
}

// A handle to the helper, to see it end; opened while the probe still runs.
HANDLE open_helper(unsigned long pid) {
    return ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
}

TEST(WindowsCleanupHelper, RemovesTheHomesOfAKilledSuiteAndEnds) {
    Sandbox sandbox;
    Probe probe("leave", sandbox.path());
    ASSERT_TRUE(probe.started());
    const Made made = made_from(probe.read_until("ready\n"));
    ASSERT_NE(made.helper, 0u) << probe.output();
    ASSERT_EQ(made.homes.size(), 2u) << probe.output();
    for (const std::wstring& home : made.homes) ASSERT_TRUE(exists(home + L"\\file"));
    const HANDLE helper = open_helper(made.helper);
    ASSERT_NE(helper, nullptr) << ::GetLastError();
    EXPECT_EQ(probe.kill(), 9u);
    // The helper ends once it has removed them (or given up: a bound of its own).
    EXPECT_EQ(::WaitForSingleObject(helper, 60000), WAIT_OBJECT_0);
    ::CloseHandle(helper);
    for (const std::wstring& home : made.homes) EXPECT_FALSE(exists(home));
    EXPECT_EQ(probe.errors(), "");
}

TEST(WindowsCleanupHelper, RemovesAHomeItWasAskedToHoldWhenTheSuiteDiedBeforeItsAnswer) {
    Sandbox sandbox;
    Probe probe("killed-at-request", sandbox.path());
    ASSERT_TRUE(probe.started());
    const Made made = made_from(probe.read_until("\n"));
    ASSERT_NE(made.helper, 0u) << probe.output();
    const HANDLE helper = open_helper(made.helper);
    ASSERT_NE(helper, nullptr) << ::GetLastError();
    EXPECT_EQ(probe.finish(), 9u);
    EXPECT_EQ(::WaitForSingleObject(helper, 60000), WAIT_OBJECT_0);
    ::CloseHandle(helper);
    EXPECT_FALSE(exists(sandbox.path() + L"\\.tmpPROBE1"));
    EXPECT_EQ(probe.errors(), "");
}

// A suite run inside a CI system's job with kill-on-close, closed while the
// suite runs: the helper left the job where the job allows it and removes
// the homes; where the job does not, it is killed with the suite (the
// homes are left: the README says so).
TEST(WindowsCleanupHelper, OutlivesTheSuitesOwnJobWhereTheJobAllowsIt) {
    for (const bool breakaway : {true, false}) {
        SCOPED_TRACE(breakaway ? "breakaway allowed" : "no breakaway");
        Sandbox sandbox;
        const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
        ASSERT_NE(job, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (breakaway ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
        ASSERT_TRUE(::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                              sizeof limits));
        Probe probe("leave", sandbox.path(), job);
        ASSERT_TRUE(probe.started());
        const Made made = made_from(probe.read_until("ready\n"));
        ASSERT_NE(made.helper, 0u) << probe.output();
        const HANDLE helper = open_helper(made.helper);
        ASSERT_NE(helper, nullptr) << ::GetLastError();
        BOOL in_job = FALSE;
        ASSERT_TRUE(::IsProcessInJob(helper, job, &in_job)) << ::GetLastError();
        EXPECT_EQ(in_job != FALSE, !breakaway);
        ::CloseHandle(job);
        probe.finish();
        EXPECT_EQ(::WaitForSingleObject(helper, 60000), WAIT_OBJECT_0);
        ::CloseHandle(helper);
        for (const std::wstring& home : made.homes) EXPECT_EQ(exists(home), !breakaway);
    }
}

TEST(WindowsCleanupHelper, EndsBeforeASuiteThatEndsNormallyAndLeavesNothing) {
    struct Case {
        const char* mode;
        const char* after_ready;  // what the probe writes after "ready"
    };
    // remove: the suite removes its homes while the helper holds them, and
    // each is gone as soon as the helper is told; leave: the helper removes
    // them as the suite exits.
    for (const Case& c : {Case{"remove", "gone\ngone\n"}, Case{"leave", ""}}) {
        SCOPED_TRACE(c.mode);
        Sandbox sandbox;
        Probe probe(c.mode, sandbox.path());
        ASSERT_TRUE(probe.started());
        const std::string before = probe.read_until("ready\n");
        const Made made = made_from(before);
        ASSERT_NE(made.helper, 0u) << before;
        const HANDLE helper = open_helper(made.helper);
        ASSERT_NE(helper, nullptr) << ::GetLastError();
        EXPECT_EQ(probe.finish(), 0u);
        EXPECT_EQ(probe.output().substr(before.size()), c.after_ready);
        // The suite waited for it: it has ended already.
        EXPECT_EQ(::WaitForSingleObject(helper, 0), WAIT_OBJECT_0);
        ::CloseHandle(helper);
        for (const std::wstring& home : made.homes) EXPECT_FALSE(exists(home));
        EXPECT_EQ(probe.errors(), "");
    }
}

// Stops every thread of `process`, as a hook of the same user could.
bool suspend(HANDLE process) {
    using Suspend = LONG(NTAPI*)(HANDLE);
    const auto suspend_process = reinterpret_cast<Suspend>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtSuspendProcess")));
    return suspend_process != nullptr && suspend_process(process) >= 0;
}

TEST(WindowsCleanupHelper, ASuiteThatLosesItSaysSoAndGoesOn) {
    const std::string goes_on =
        "; the suite goes on without it, and a suite that ends abruptly (killed, or crashed) may "
        "leave homes behind\n";
    struct Case {
        const char* name;
        const char* mode;
        bool kill;  // else stopped
        const char* after_ready;
        std::string errors;
    };
    const Case cases[] = {
        // The suite removes its homes itself, as it always does.
        {"killed", "remove", true, "gone\ngone\n",
         "warning: the process that cleans up after an abrupt end has gone" + goes_on},
        {"stopped before a request", "remove", false, "gone\ngone\n",
         "warning: the process that cleans up after an abrupt end did not answer within 5 s" +
             goes_on},
        {"stopped at the end", "leave", false, "",
         "warning: the process that cleans up after an abrupt end had not ended 5 s after the "
         "run; the suite exits without it\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        Probe probe(c.mode, sandbox.path());
        ASSERT_TRUE(probe.started());
        const std::string before = probe.read_until("ready\n");
        const Made made = made_from(before);
        const HANDLE helper = ::OpenProcess(
            SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_SUSPEND_RESUME, FALSE, made.helper);
        ASSERT_NE(helper, nullptr) << ::GetLastError();
        if (c.kill) {
            ::TerminateProcess(helper, 1);
            ::WaitForSingleObject(helper, INFINITE);
        } else {
            ASSERT_TRUE(suspend(helper));
        }
        EXPECT_EQ(probe.finish(), 0u);
        EXPECT_EQ(probe.output().substr(before.size()), c.after_ready);
        EXPECT_EQ(probe.errors(), c.errors);
        // A helper given up was ended; one the suite left is ended here,
        // before the sandbox goes.
        ::TerminateProcess(helper, 1);
        ::WaitForSingleObject(helper, INFINITE);
        ::CloseHandle(helper);
    }
}

TEST(WindowsCleanupHelper, ASuiteThatCannotStartItSaysSoAndGoesOn) {
    Sandbox sandbox;
    const std::wstring missing = sandbox.path() + L"\\no-such-helper.exe";
    ::SetEnvironmentVariableW(L"SELFTEST_REAPER_PROGRAM", missing.c_str());
    Probe probe("remove", sandbox.path());
    ::SetEnvironmentVariableW(L"SELFTEST_REAPER_PROGRAM", nullptr);
    ASSERT_TRUE(probe.started());
    const Made made = made_from(probe.read_until("ready\n"));
    EXPECT_EQ(made.helper, 0u);
    EXPECT_EQ(probe.finish(), 0u);
    EXPECT_NE(probe.output().find("ready\ngone\ngone\n"), std::string::npos) << probe.output();
    EXPECT_EQ(probe.errors(),
              "warning: could not start the process that cleans up after an abrupt end "
              "(CreateProcessW: " +
                  primer::windows_error_message(ERROR_FILE_NOT_FOUND) +
                  "); a suite that ends abruptly (killed, or crashed) may leave homes behind\n");
}

}  // namespace
