// Hook runs on Windows (child_process.hpp, hook_processes.hpp), against
// windows_hook_probe: the command line and the environment block the hook
// gets, its output as it wrote it, and that nothing it started is left on
// any end path (its own end while a grandchild holds its output, the bound,
// the run's early end). What is left is looked for in the process list.
#include <gtest/gtest.h>
#include <windows.h>

// After <windows.h>, whose types it uses.
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "child_process.hpp"
#include "hook_processes.hpp"
#include "system.hpp"

namespace {

// The view spans a whole string literal, so data() ends in a null, which lstrcmpiW in
// probes_running needs.
constexpr std::wstring_view PROBE_NAME = L"windows_hook_probe.exe";

// The probe is expected in the same directory as this test's executable. If that path cannot be
// found, the program name stays empty.
std::string probe_path() {
    const auto own = primer::own_executable_path();
    if (!own) return {};
    return primer::path_text(own->parent_path() / std::wstring(PROBE_NAME));
}

// The 60 s limit is a backstop for a stuck probe; a test of the bound itself sets a shorter one.
primer::ChildRequest probe_request(std::vector<std::string> arguments) {
    primer::ChildRequest request;
    request.program = probe_path();
    request.arguments = std::move(arguments);
    request.time_limit = std::chrono::seconds(60);
    return request;
}

// Probes running now, anywhere on the machine (wine's process list).
std::size_t probes_running() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    std::size_t count = 0;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (::lstrcmpiW(entry.szExeFile, PROBE_NAME.data()) == 0) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

// A process that has ended can still be opened while someone holds a handle to it, so opening it
// proves nothing. The wait of 0 ms returns at once and tells an ended process from a running one.
bool process_is_gone(DWORD pid) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;
    const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

// stoul stops at the first character that is not a digit, so "pid 1234\n" gives 1234. Without "pid
// " the result is 0, which callers must rule out before they look the process up.
DWORD grandchild_of(const std::string& output) {
    const std::size_t at = output.find("pid ");
    if (at == std::string::npos) return 0;
    return static_cast<DWORD>(std::stoul(output.substr(at + 4)));
}

// A final line feed adds no empty line, but one in the middle does: "a\n\nb\n" gives "a", "" and
// "b". A carriage return would stay in its line.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

TEST(HookRun, EachArgumentArrivesAsItWasGiven) {
    const std::vector<std::string> arguments = {"plain",   "",           "a b",         "a\tb",
                                                R"(a"b)",  R"(C:\d\f)",  R"(a\"b)",     R"(a\\"b)",
                                                R"(a b\)", R"(a\\ b\\)", R"(\\s\share)"};
    std::vector<std::string> request_arguments = {"args"};
    request_arguments.insert(request_arguments.end(), arguments.begin(), arguments.end());
    const primer::ChildResult result = primer::run_child(probe_request(request_arguments));
    // The byte count makes an empty argument visible, as "0:", and shows where one with spaces
    // ends: "3:a b".
    std::string expected;
    for (const std::string& argument : arguments)
        expected += std::to_string(argument.size()) + ":" + argument + "\n";
    EXPECT_EQ(result.stdout_bytes, expected);
    EXPECT_EQ(primer::decode_wait_status(result.wait_status).code, 0);
}

TEST(HookRun, TheEnvironmentIsTheInheritedOneWithTheChangesNamesComparedWithoutCase) {
    // These go into this process's own environment, which the child inherits, so they must be set
    // before the run and removed after it.
    ASSERT_EQ(primer::set_environment_variable("PRIMER_PROBE_CASE", "old"), 0);
    ASSERT_EQ(primer::set_environment_variable("PRIMER_PROBE_GONE", "x"), 0);
    ASSERT_EQ(primer::set_environment_variable("PRIMER_PROBE_KEPT", "ü 日本 \xF0\x9F\x98\x80"), 0);
    primer::ChildRequest request = probe_request({"env"});
    // The first name differs only in case from one already set, so it must replace that entry and
    // not stand beside it; nullopt removes a variable.
    request.env_changes = {{"primer_probe_case", "new ü"},
                           {"PRIMER_PROBE_GONE", std::nullopt},
                           {"PRIMER_PROBE_ADDED", "1"}};
    const primer::ChildResult result = primer::run_child(request);
    primer::remove_environment_variable("PRIMER_PROBE_CASE");
    primer::remove_environment_variable("PRIMER_PROBE_GONE");
    primer::remove_environment_variable("PRIMER_PROBE_KEPT");

    std::vector<std::string> probe_lines;
    for (const std::string& line : lines_of(result.stdout_bytes)) {
        // Only a copy of the name is put in upper case, for the filter; the line is kept as
        // printed, so the spelling of the name is checked too.
        std::string upper = line.substr(0, line.find('='));
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
        if (upper.starts_with("PRIMER_PROBE_")) probe_lines.push_back(line);
    }
    // Byte order puts upper case before lower case, so primer_probe_case comes last.
    std::sort(probe_lines.begin(), probe_lines.end());
    EXPECT_EQ(probe_lines, (std::vector<std::string>{"PRIMER_PROBE_ADDED=1",
                                                     "PRIMER_PROBE_KEPT=ü 日本 \xF0\x9F\x98\x80",
                                                     "primer_probe_case=new ü"}));
}

// The first "=" ends a name, so "A=B" set to "1" would read back as A with the value "B=1".
TEST(HookRun, ANameThatNoEnvironmentCanHoldIsRefused) {
    for (const char* name : {"", "A=B"}) {
        primer::ChildRequest request = probe_request({"env"});
        request.env_changes = {{name, "1"}};
        EXPECT_THROW(primer::run_child(request), std::system_error) << name;
    }
}

TEST(HookRun, InputAndOutputPassAsBytesWithoutTextModeChanges) {
    using namespace std::string_literals;
    // The literal is split because a hex escape takes in every hex digit after it: "\x1ac" would
    // be one character. The s suffix keeps the embedded null. Text mode would turn \r\n into \n
    // and could take 0x1A as the end of input.
    const std::string payload = "a\r\nb\x1a"s + "c\n\x1a\r\r\n\0z"s;
    primer::ChildRequest request = probe_request({"echo"});
    request.stdin_bytes = payload;
    const primer::ChildResult result = primer::run_child(request);
    EXPECT_EQ(result.stdout_bytes, payload);
}

TEST(HookRun, AnExitCodeIsReportedWhole) {
    // 0xC0000005 is 3221225477; cut to eight bits, as POSIX exit statuses are, it would be 5.
    const primer::ChildResult result = primer::run_child(probe_request({"exit", "C0000005"}));
    EXPECT_EQ(static_cast<std::uint32_t>(primer::decode_wait_status(result.wait_status).code),
              3221225477u);
}

TEST(HookRun, AGrandchildHoldingTheOutputEndsWithTheHook) {
    const primer::ChildResult result = primer::run_child(probe_request({"grandchild"}));
    const DWORD grandchild = grandchild_of(result.stdout_bytes);
    ASSERT_NE(grandchild, 0u) << result.stdout_bytes;
    EXPECT_TRUE(process_is_gone(grandchild));
    EXPECT_EQ(probes_running(), 0u);
    // Shows that the hook's own end finished the run, not the 60 s limit.
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.sweep_left, "");
}

TEST(HookRun, AHookThatNeverEndsIsEndedAtTheBoundWithWhatItStarted) {
    primer::ChildRequest request = probe_request({"grandchild-hang"});
    // The second must be long enough for the probe to start its grandchild and write the pid,
    // which is read below.
    request.time_limit = std::chrono::seconds(1);
    const primer::ChildResult result = primer::run_child(request);
    EXPECT_TRUE(result.timed_out);
    const DWORD grandchild = grandchild_of(result.stdout_bytes);
    ASSERT_NE(grandchild, 0u) << result.stdout_bytes;
    EXPECT_TRUE(process_is_gone(grandchild));
    EXPECT_EQ(probes_running(), 0u);
}

// Last, in a run of its own: after an early end no hook starts in this process.
TEST(EarlyEnd, EndsEveryRunningHookAndWhatItStartedAndStartsNoMore) {
    primer::ChildRequest request = probe_request({"grandchild-hang"});
    std::string seen;
    // Output may come in pieces, so they are gathered until a line is whole; by then the pid has
    // been written and the grandchild exists.
    request.watch_stdout = [&seen](std::string_view bytes) {
        seen += bytes;
        if (seen.find('\n') != std::string::npos) primer::kill_live_hook_groups();
    };
    const primer::ChildResult result = primer::run_child(request);
    EXPECT_FALSE(result.timed_out);
    const DWORD grandchild = grandchild_of(result.stdout_bytes);
    ASSERT_NE(grandchild, 0u) << result.stdout_bytes;
    EXPECT_TRUE(process_is_gone(grandchild));
    EXPECT_EQ(probes_running(), 0u);
    EXPECT_THROW(primer::run_child(probe_request({"sleep"})), primer::ChildRefused);
    // The refusal must come before a process is created, so the count is still zero.
    EXPECT_EQ(probes_running(), 0u);
}

}  // namespace
