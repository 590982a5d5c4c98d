// The scenarios on Windows against a fake hook that misbehaves as it is told
// (windows_fake_hook): each failure text as the suite writes it on Linux,
// byte for byte; a home and a hook path outside ASCII; no home left behind.
#include <gtest/gtest.h>
#include <windows.h>

// After <windows.h>, whose types it uses.
#include <tlhelp32.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry.hpp"
#include "support/notice_capture.hpp"
#include "system.hpp"

namespace fs = std::filesystem;

namespace {

using primer::Scenario;

const Scenario FIRST_INSTALL =
    primer::scenario_named("first_install_emits_primer_and_writes_sentinel");
const Scenario ALREADY_PRIMED = primer::scenario_named("sentinel_present_no_emit");
const Scenario TWICE = primer::scenario_named("second_invocation_does_not_re_prompt");
const Scenario ECHO = primer::scenario_named("vesk_echo_commune_guard_skips_emission");
const Scenario SUBAGENT = primer::scenario_named("subagent_invocation_skips_primer");
const Scenario BLURB = primer::scenario_named("primer_body_contains_verbatim_blurb");
const Scenario PERCH_LESS =
    primer::scenario_named("no_sentinel_first_install_does_not_require_perch");

const std::string REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view GOOD_SENTINEL = R"({"version":"9.9.9"})";

std::string command(std::string_view name, std::string_view bytes = {}) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text(name);
    text += ':';
    for (const char c : bytes) {
        text += DIGITS[static_cast<unsigned char>(c) >> 4];
        text += DIGITS[static_cast<unsigned char>(c) & 15];
    }
    return text + " ";
}

fs::path fake_hook() {
    return primer::own_executable_path()->parent_path() / L"windows_fake_hook.exe";
}

// A directory of this test's own, empty, under the system's temporary one.
fs::path fresh_directory(const std::wstring& name) {
    const fs::path path = primer::configured_temporary_directory() / name;
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

// Each test's homes are made in a temporary directory of its own (TMP, which
// GetTempPathW reads first), which must hold no home when the test ends:
// whatever the hook did, a failure text and the bound included, its home is
// gone.
class Scenarios : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(
            primer::set_environment_variable("PRIMER_BIN_vesk", primer::path_text(fake_hook())), 0);
        saved_tmp_ = primer::environment_variable("TMP");
        homes_ = fresh_directory(L"primer-scenario-homes");
        ASSERT_EQ(primer::set_environment_variable("TMP", primer::path_text(homes_)), 0);
    }
    void TearDown() override {
        primer::remove_environment_variable("PRIMER_BIN_vesk");
        primer::remove_environment_variable("FAKE_HOOK_SCRIPT");
        primer::remove_environment_variable("PRIMER_HOOK_TIMEOUT");
        if (saved_tmp_) {
            primer::set_environment_variable("TMP", *saved_tmp_);
        } else {
            primer::remove_environment_variable("TMP");
        }
        // Homes are named .tmpXXXXXX; a test's own directories may be here too.
        for (const fs::directory_entry& entry : fs::directory_iterator(homes_)) {
            EXPECT_NE(entry.path().filename().wstring().rfind(L".tmp", 0), 0u)
                << "a home was left: " << primer::path_text(entry.path());
        }
        std::error_code ignored;
        fs::remove_all(homes_, ignored);
    }
    static std::optional<std::string> outcome_of(Scenario scenario, const std::string& script) {
        primer::set_environment_variable("FAKE_HOOK_SCRIPT", script);
        return selftest::failure_message_of([&] { primer::run_in_fresh_home(scenario); });
    }

private:
    std::optional<std::string> saved_tmp_;
    fs::path homes_;
};

struct Case {
    const char* label;
    Scenario scenario;
    std::string script;
    std::optional<std::string> failure;
};

TEST_F(Scenarios, EachFailureTextIsTheOneWrittenOnLinux) {
    const std::string exit_2 = command("err", "hook broke: \xff\n") +
                               command("out", "partial \xfe\n") + command("exit", "2");
    const std::string silent = command("err", "warming up\n");
    const Case cases[] = {
        {"first_install_exit_2", FIRST_INSTALL, exit_2,
         "exit non-zero: ExitStatus(ExitStatus(2)) stderr=hook broke: " + REPLACEMENT +
             "\n stdout=partial " + REPLACEMENT + "\n"},
        {"blurb_exit_2", BLURB, exit_2, "exit non-zero: ExitStatus(ExitStatus(2))"},
        {"twice_first_call_exit_2", TWICE, exit_2, "assertion failed: out1.status.success()"},
        {"first_install_silent", FIRST_INSTALL, silent,
         "expected PreToolUse additionalContext envelope; stdout= stderr=warming up\n"},
        {"blurb_silent", BLURB, silent, "expected PreToolUse envelope; stdout="},
        {"perch_less_silent", PERCH_LESS, silent,
         "perch-less first install MUST still emit the primer; stdout="},
        {"twice_silent", TWICE, silent, "first invocation must emit primer; got: "},
        {"already_primed_silent", ALREADY_PRIMED, silent, std::nullopt},
        {"subagent_marker_outside_envelope", SUBAGENT,
         command("out", "cache: <kvr-primer> reused\n"),
         "subagent must NOT see primer (RHW-06); got: cache: <kvr-primer> reused\n"},
        {"subagent_writes_sentinel", SUBAGENT,
         command("sentinel", std::string(GOOD_SENTINEL) + "\n"),
         R"(subagent path must skip sentinel write; sentinel: Some("{\"version\":\"9.9.9\"}\n"))"},
        {"echo_writes_sentinel", ECHO, command("sentinel", GOOD_SENTINEL),
         R"(guard must skip sentinel write (RHW-05); sentinel: Some("{\"version\":\"9.9.9\"}"))"},
        {"already_primed_rewrites_with_spaces", ALREADY_PRIMED,
         command("sentinel", R"({"version": "9.9.9"})"),
         "assertion `left == right` failed: sentinel must be unchanged\n"
         R"(  left: "{\"version\":\"9.9.9\"}")"
         "\n"
         R"( right: "{\"version\": \"9.9.9\"}")"},
        {"already_primed_deletes_sentinel", ALREADY_PRIMED, command("delete"),
         "sentinel must be present and valid UTF-8; got: None"},
        // No signals on Windows: an exception's code is an exit code, unsigned.
        {"echo_access_violation", ECHO, command("exit", "3221225477"),
         "exit non-zero: ExitStatus(ExitStatus(3221225477))"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome_of(c.scenario, c.script), c.failure) << c.label;
}

TEST_F(Scenarios, AHookThatNeverEndsFailsAtTheBoundAsOnLinux) {
    primer::set_environment_variable("PRIMER_HOOK_TIMEOUT", "1");
    EXPECT_EQ(outcome_of(ECHO, command("err", "stuck\n") + command("hang")),
              "vesk hook-check did not end within PRIMER_HOOK_TIMEOUT=1 s; its process group was "
              "killed: stderr=stuck\n stdout=");
}

// The system's own message, which wine words its own way.
TEST_F(Scenarios, PidIsolationIsRefusedInTheSystemsWords) {
    const std::string words = primer::describe_error(ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(words.starts_with(R"(Os { code: 50, kind: Unsupported, message: ")") &&
                words.ends_with(R"(." })"))
        << words;
    primer::set_environment_variable("PRIMER_HOOK_ISOLATION", "pid");
    const std::optional<std::string> outcome = outcome_of(ECHO, "");
    primer::remove_environment_variable("PRIMER_HOOK_ISOLATION");
    EXPECT_EQ(outcome,
              "PRIMER_HOOK_ISOLATION=pid: vesk hook-check cannot be given a PID namespace of its "
              "own: " +
                  words);
}

// KVR_HOME, HOME and USERPROFILE name the home, outside ASCII, and the hook
// is started from a path outside ASCII; the home is gone afterwards.
TEST_F(Scenarios, AHomeAndAHookPathOutsideAsciiWork) {
    const fs::path temporary = fresh_directory(L"primer tëst 日本");
    const fs::path hook_directory = fresh_directory(L"hök 日本 \U0001F600");
    const fs::path hook = hook_directory / L"vesk.exe";
    fs::copy_file(fake_hook(), hook);
    ASSERT_EQ(primer::set_environment_variable("PRIMER_BIN_vesk", primer::path_text(hook)), 0);
    const std::optional<std::string> saved_tmp = primer::environment_variable("TMP");
    ASSERT_EQ(primer::set_environment_variable("TMP", primer::path_text(temporary)), 0);
    const std::optional<std::string> outcome = outcome_of(ALREADY_PRIMED, command("home"));
    const fs::path used = primer::configured_temporary_directory();
    if (saved_tmp) primer::set_environment_variable("TMP", *saved_tmp);
    EXPECT_EQ(used, temporary);
    EXPECT_EQ(outcome, std::nullopt);
    EXPECT_TRUE(fs::is_empty(temporary));
    fs::remove_all(temporary);
    fs::remove_all(hook_directory);
}

// Fake hooks running now, anywhere on the machine (wine's process list).
std::size_t fake_hooks_running() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    std::size_t count = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (::lstrcmpiW(entry.szExeFile, L"windows_fake_hook.exe") == 0) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

void end_fake_hooks() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (::lstrcmpiW(entry.szExeFile, L"windows_fake_hook.exe") != 0) continue;
        if (const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID)) {
            ::TerminateProcess(process, 1);
            ::CloseHandle(process);
        }
    }
    ::CloseHandle(snapshot);
}

// The helper a suite started (its child, started from its own executable),
// opened to see it end; null when there is none.
HANDLE open_helper_of(DWORD suite) {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE helper = nullptr;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && helper == nullptr;
         more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == suite &&
            ::lstrcmpiW(entry.szExeFile, L"primer_first_run.exe") == 0) {
            helper = ::OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
        }
    }
    ::CloseHandle(snapshot);
    return helper;
}

// The suite killed outright while its hook and the hook's child run: the
// system closes the suite's handles, the hook's job among them, and so ends
// both; the helper the suite started removes the home and ends.
TEST_F(Scenarios, ASuiteKilledWhileItsHookRunsLeavesNoProcessOfTheHookAndNoHome) {
    const fs::path temporary = fresh_directory(L"primer killed suite");
    const std::optional<std::string> saved_tmp = primer::environment_variable("TMP");
    ASSERT_EQ(primer::set_environment_variable("TMP", primer::path_text(temporary)), 0);
    ASSERT_EQ(primer::set_environment_variable("FAKE_HOOK_SCRIPT", "spawn: hang:"), 0);
    ASSERT_EQ(primer::set_environment_variable("PRIMER_HOOK_TIMEOUT", "0"), 0);
    const fs::path suite = primer::own_executable_path()->parent_path() / L"primer_first_run.exe";
    std::wstring command_line = L"primer_first_run --exact sentinel_present_no_emit";
    // Its streams go nowhere: a process it leaves must not hold ours open.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE nowhere =
        ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inheritable, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(nowhere, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nowhere;
    PROCESS_INFORMATION info{};
    const BOOL started = ::CreateProcessW(suite.c_str(), command_line.data(), nullptr, nullptr,
                                          TRUE, 0, nullptr, nullptr, &startup, &info);
    ::CloseHandle(nowhere);
    ASSERT_TRUE(started);
    ::CloseHandle(info.hThread);
    // Both the hook and its child are running: then the suite is killed.
    for (int wait = 0; wait < 3000 && fake_hooks_running() < 2; ++wait) ::Sleep(10);
    EXPECT_EQ(fake_hooks_running(), 2u);
    const HANDLE helper = open_helper_of(info.dwProcessId);
    EXPECT_NE(helper, nullptr);
    ::TerminateProcess(info.hProcess, 9);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hProcess);
    for (int wait = 0; wait < 3000 && fake_hooks_running() > 0; ++wait) ::Sleep(10);
    EXPECT_EQ(fake_hooks_running(), 0u);
    if (helper != nullptr) {
        EXPECT_EQ(::WaitForSingleObject(helper, 60000), WAIT_OBJECT_0);
        ::CloseHandle(helper);
    }
    EXPECT_TRUE(fs::is_empty(temporary));
    end_fake_hooks();  // what a failure left, so that nothing outlives the test
    if (saved_tmp) primer::set_environment_variable("TMP", *saved_tmp);
    fs::remove_all(temporary);
}

}  // namespace
