/*
 * Starts the hook executable as a child process against a scenario home and turns what it wrote
 * and how it ended into a HookOutput. A run first finds and checks the executable, then builds the
 * command, environment, time bound and isolation from environment variables, and only then starts
 * the child. Standard output goes to a scanner while it is being read, so the verdict on the
 * primer does not depend on how many bytes are kept. A run that ends, times out or fails with a
 * system error is recorded in the transcript before any failure notice. A non-zero exit or a
 * signal is not a failure here; it is returned for the caller to judge.
 */
#include "hook_invocation.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include "child_process.hpp"
#include "envelope.hpp"
#include "fixture.hpp"
#include "guarantees.hpp"
#include "system.hpp"
#include "testrun/failure.hpp"
#include "testrun/utf8.hpp"  // decode_lossy
#include "transcript.hpp"

namespace fs = std::filesystem;

namespace primer {
namespace {

constexpr std::string_view HOOK_NAME = "vesk";
constexpr std::string_view HOOK_SUBCOMMAND = "hook-check";
constexpr std::string_view SKIPPED_DIRECTORY = "deps";
constexpr std::string_view TRAMPOLINE_GUARD_VALUE = "1";

// Used for the failure text once a file has proved not to be regular, so a regular file has no
// case of its own and would read "Unknown".
std::string_view file_type_name(FileType type) {
    switch (type) {
        case FileType::Directory: return "Directory";
        case FileType::CharacterDevice: return "CharacterDevice";
        case FileType::BlockDevice: return "BlockDevice";
        case FileType::Fifo: return "Fifo";
        case FileType::Socket: return "Socket";
        default: return "Unknown";
    }
}

// `own_path_error`: why the suite's own path could not be read, when that is
// why nothing was found beside it (no /proc, most often).
[[noreturn]] void fail_unset(const std::string& variable, int own_path_error) {
    std::string message = "`" + variable + "` is unset\n";
    std::string names;
    // Lists the hook variables that are set, to show a misspelled name beside the wanted one. The
    // outer null test covers an environment that is absent altogether.
    for (const char* const* entry = process_environment(); entry != nullptr && *entry != nullptr;
         ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with(HOOK_PATH_VARIABLE_PREFIX)) continue;
        const std::string_view rest = text.substr(HOOK_PATH_VARIABLE_PREFIX.size());
        if (!names.empty()) names += ", ";
        // Keeps the part between the prefix and the first '=': "PRIMER_BIN_vesk=/x/vesk" is listed
        // as "vesk". An entry without '=' is listed whole, since substr then takes everything.
        names += testrun::debug_quote(rest.substr(0, rest.find('=')));
    }
    if (names.empty()) {
        message +=
            "help: if this is running within a unit test, move it to an integration test to gain "
            "access to `" +
            variable + "`";
    } else {
        message += "help: available binary names are " + names;
    }
    if (own_path_error != 0) {
        message +=
            "\nnote: the suite's own path, where the hook is looked for, could not be read from " +
            std::string(OWN_EXECUTABLE_SOURCE) + ": " + describe_error(own_path_error);
    }
    testrun::fail(std::move(message));
}

[[noreturn]] void fail_not_built(std::string_view name, const fs::path& path,
                                 std::string_view error) {
    std::string message(name);
    message += " binary must be built: LookupError { path: ";
    message += testrun::debug_quote(path_text(path));
    message += ", error: ";
    message += error;
    message += " }";
    testrun::fail(std::move(message));
}

// Where the hook is unless a variable says otherwise: beside the running
// executable, or above it when the build keeps executables in "deps".
std::optional<fs::path> hook_beside_executable(std::string_view name, int& own_path_error) {
    const SysResult<fs::path> executable = own_executable_path();
    // Handed out before the early return, so that fail_unset can tell an unreadable own path from
    // a hook that is simply not there.
    own_path_error = executable.error();
    if (!executable) return std::nullopt;
    fs::path directory = executable->parent_path();
    // Goes up one level at most: a suite at build/deps/suite looks for build/vesk, and so does one
    // at build/suite.
    if (directory.filename() == SKIPPED_DIRECTORY) directory = directory.parent_path();
    fs::path candidate = directory / (std::string(name) + std::string(EXECUTABLE_SUFFIX));
    // Only asks whether something is there. An entry of the wrong type is still returned, and
    // locate_hook_executable then refuses it with a notice that names the type.
    if (!file_type_of(candidate)) return std::nullopt;
    return candidate;
}

// The result holds at least one word, which lets the caller take front() unchecked. Spaces are not
// merged: "a  b" with two spaces gives "a", "" and "b", and a trailing space gives an empty last
// word.
std::vector<std::string> split_at_spaces(std::string_view text) {
    std::vector<std::string> words;
    for (;;) {
        const std::size_t space = text.find(' ');
        words.emplace_back(text.substr(0, space));
        if (space == std::string_view::npos) return words;
        text.remove_prefix(space + 1);
    }
}

// For a signal, code keeps its default 0, so code alone must not be read as success;
// ExitStatus::success tests exited as well.
ExitStatus exit_status_of(int wait_status) {
    ExitStatus status;
    const ProcessEnd end = decode_wait_status(wait_status);
    if (end.exited) {
        status.code = static_cast<std::uint32_t>(end.code);
    } else {
        status.exited = false;
        status.signal = end.signal;
    }
    return status;
}

// The bound on one hook run, from PRIMER_HOOK_TIMEOUT; nothing: no bound.
std::optional<std::chrono::seconds> hook_time_limit() {
    const std::optional<std::string> value = environment_variable(HOOK_TIMEOUT_VARIABLE);
    // Unset means the default of 30 seconds, not unbounded. A variable that is set but empty is
    // refused below.
    if (!value) return std::chrono::seconds(DEFAULT_HOOK_TIMEOUT_SECONDS);
    const std::string_view text(*value);
    // Signs, blanks and fractions are refused here, so each character in the loop below is a digit
    // and subtracting '0' gives 0 to 9.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        testrun::fail(std::string(HOOK_TIMEOUT_VARIABLE) +
                      " must be a whole number of seconds, 0 for no bound; got: " +
                      testrun::debug_quote(testrun::decode_lossy(text)));
    }
    // Far beyond any run; keeps the clock arithmetic from overflowing.
    constexpr std::uint64_t LONGEST = 1'000'000'000'000;
    std::uint64_t seconds = 0;
    for (const char digit : text) {
        // The cap is applied at each digit, not once at the end: the product stays near ten times
        // LONGEST, which fits 64 bits, however many digits there are. "45" goes 0, 4, 45; a value
        // that reaches the cap stays there.
        seconds = std::min(LONGEST, seconds * 10 + static_cast<std::uint64_t>(digit - '0'));
    }
    if (seconds == 0) return std::nullopt;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// Whether each hook runs in a PID namespace of its own, from PRIMER_HOOK_ISOLATION.
bool hook_isolated() {
    const std::optional<std::string> value = environment_variable(HOOK_ISOLATION_VARIABLE);
    // Unlike the timeout variable, an empty value counts as unset here.
    if (!value || value->empty()) return false;
    if (*value == "pid") {
        // A build without PID namespaces fails the scenario rather than run the hook unisolated
        // after isolation was asked for.
        if (build_guarantees().pid_namespaces) return true;
        testrun::fail(std::string(HOOK_ISOLATION_VARIABLE) +
                      "=pid: this is the portable POSIX build, which has no PID namespaces to run "
                      "the hook in; unset the variable, or run a Linux build");
    }
    testrun::fail(std::string(HOOK_ISOLATION_VARIABLE) + " must be \"pid\" or empty; got: " +
                  testrun::debug_quote(testrun::decode_lossy(*value)));
}

// Marks a stream that was cut at the kept bound, for whoever reads it.
void note_not_kept(std::string& bytes, std::uint64_t not_kept) {
    if (not_kept == 0) return;
    bytes += "\n[" + std::to_string(not_kept) + " more bytes not kept]\n";
}

// How a run ended, in the words of its transcript.
std::string ending_of(const ChildResult& result, const std::optional<std::chrono::seconds>& limit) {
    // Tested before the wait status, because a run killed at the bound would otherwise read as an
    // ordinary death by signal.
    if (result.timed_out) {
        return "still running at " + std::string(HOOK_TIMEOUT_VARIABLE) + "=" +
               std::to_string(limit ? limit->count() : 0) + " s; its process group was killed";
    }
    const ProcessEnd end = decode_wait_status(result.wait_status);
    // Unsigned: a Windows exit code such as an exception's 0xC0000005 reads 3221225477.
    if (end.exited) return "exit code " + std::to_string(static_cast<std::uint32_t>(end.code));
    const int signal = end.signal;
    std::string text = "killed by signal " + std::to_string(signal);
    if (const char* abbreviation = signal_abbreviation(signal))
        text += " (SIG" + std::string(abbreviation) + ")";
    return text;
}

}  // namespace

std::string ExitStatus::render() const {
    if (exited) return "ExitStatus(ExitStatus(" + std::to_string(code) + "))";
    std::string text = "ExitStatus(signal: " + std::to_string(signal);
    // A signal without a known abbreviation is given by number alone, as in "ExitStatus(signal:
    // 40)".
    if (const char* abbreviation = signal_abbreviation(signal)) {
        text += " (SIG";
        text += abbreviation;
        text += ")";
    }
    text += ")";
    return text;
}

HookCommand locate_hook_executable(std::string_view name) {
    const std::string variable = std::string(HOOK_PATH_VARIABLE_PREFIX) + std::string(name);
    fs::path hook;
    int own_path_error = 0;
    // A variable that is set decides alone: if its path is wrong, the checks below fail the
    // scenario, and the place beside the executable is not tried.
    if (const std::optional<std::string> value = environment_variable(variable)) {
        hook = path_from_text(*value);
    } else if (auto beside = hook_beside_executable(name, own_path_error)) {
        hook = std::move(*beside);
    } else {
        fail_unset(variable, own_path_error);
    }

    // Both sources pass through this check, so a missing hook is reported as such before anything
    // is started.
    const SysResult<FileType> type = file_type_of(hook);
    if (!type) fail_not_built(name, hook, describe_error(type.error()));
    if (*type != FileType::Regular) {
        fail_not_built(name, hook,
                       "NotARegularFile { file_type: " + std::string(file_type_name(*type)) + " }");
    }

    // Started as it stands, a path without a slash would be looked up on PATH,
    // by us or by the runner, and another file than the one checked would run.
    std::string checked = path_text(hook);
    if (!holds_directory_part(checked)) checked = "./" + checked;

    HookCommand command;
    const std::optional<std::string> runner = environment_variable(HOOK_RUNNER_VARIABLE);
    // A runner value that is not valid UTF-8 is ignored, and the hook is started directly.
    if (runner && testrun::is_valid_utf8(*runner)) {
        std::vector<std::string> words = split_at_spaces(*runner);
        command.program = std::move(words.front());
        command.leading_arguments.assign(std::make_move_iterator(words.begin() + 1),
                                         std::make_move_iterator(words.end()));
        // The hook's path comes last, after the runner's own arguments: "valgrind -q" gives the
        // program "valgrind" with the arguments "-q" and the path. run_hook_check appends the
        // subcommand after it, where the runner can pass it on.
        command.leading_arguments.push_back(std::move(checked));
    } else {
        command.program = std::move(checked);
    }
    return command;
}

HookOutput run_hook_check(const fs::path& home, std::string_view payload, ExtraEnv extra) {
    HookCommand command = locate_hook_executable(HOOK_NAME);

    ChildRequest request;
    request.program = std::move(command.program);
    request.arguments = std::move(command.leading_arguments);
    request.arguments.emplace_back(HOOK_SUBCOMMAND);

    const std::string home_text = path_text(home);
    // Every home-like variable points at the scenario home, so the hook does not pick up the
    // user's own. The entries with nullopt carry no value, unlike an empty string.
    request.env_changes = {
        {std::string(HOME_VARIABLE), home_text},
        {std::string(PLUGIN_ROOT_VARIABLE), home_text},
        {"HOME", home_text},
        {"USERPROFILE", home_text},
        {std::string(VERSION_VARIABLE), std::string(OVERRIDE_VERSION)},
        {"KVR_TRAMPOLINE_GUARD", std::string(TRAMPOLINE_GUARD_VALUE)},
        {"VESK_ECHO_COMMUNE", std::nullopt},
        {"VESK_SESSION_ID", std::nullopt},
        {"VESK_HANDOFF_CHILD", std::nullopt},
        {"VESK_SKIP_RESUME", std::nullopt},
    };
    // Appended after the fixed entries, so a name given in both is in the list twice, the caller's
    // value last.
    for (const auto& [name, value] : extra)
        request.env_changes.push_back({std::string(name), std::string(value)});
    request.stdin_bytes = payload;
    const std::optional<std::chrono::seconds> limit = hook_time_limit();
    // Without a bound, time_limit keeps the default of ChildRequest.
    if (limit) request.time_limit = *limit;
    request.own_pid_namespace = hook_isolated();
    // Shown or not is judged on everything the hook writes, as it is read.
    OutputScanner scanner(PRIMER_MARKER);
    // The callback holds a reference to scanner, which must therefore live until run_child has
    // returned.
    request.watch_stdout = [&scanner](std::string_view bytes) { scanner.feed(bytes); };

    HookRunRecord record;
    record.home = home;
    record.program = request.program;
    record.arguments = request.arguments;
    // A pointer into request, not a copy: request must stay in place, with its changes intact,
    // until record_hook_run has been called.
    record.env_changes = &request.env_changes;
    record.payload = payload;
    record.isolated = request.own_pid_namespace;
    const auto started = std::chrono::steady_clock::now();
    ChildResult result;
    try {
        result = run_child(request);
    } catch (const NamespaceRefused& refused) {
        testrun::fail(std::string(HOOK_ISOLATION_VARIABLE) + "=pid: " + std::string(HOOK_NAME) +
                      " " + std::string(HOOK_SUBCOMMAND) +
                      " cannot be given a PID namespace of its own: " +
                      describe_error(refused.code().value()));
    } catch (const std::system_error& error) {
        const std::string reason = describe_error(error.code().value());
        // There is no ChildResult to describe on this path, so the ending is worded from the error
        // instead of by ending_of.
        record.ending = "not started, or not waited for: " + reason;
        record.took = std::chrono::steady_clock::now() - started;
        record_hook_run(record);
        // ENOEXEC: the file may be run, but the kernel knows no way to run
        // it; a script without its `#!` line is the usual cause, and nothing
        // else would point there.
        constexpr std::string_view NOT_A_PROGRAM_NOTE =
            "\nnote: this is not a program this system can start: a script needs a `#!` line "
            "first (such as `#!/usr/bin/env node`), a binary must be built for this machine";
        const bool not_a_program = error.code().value() == SYSTEM_ERRORS.not_a_program;
        // Named, since with a runner prefix it may not be the hook at all.
        testrun::fail(std::string(HOOK_NAME) + " " + std::string(HOOK_SUBCOMMAND) +
                      " subprocess failed to spawn: " + testrun::debug_quote(request.program) +
                      ": " + reason + std::string(not_a_program ? NOT_A_PROGRAM_NOTE : ""));
    } catch (const ChildRefused& refused) {
        testrun::fail(refused.what());
    }
    record.took = std::chrono::steady_clock::now() - started;
    record.ending = ending_of(result, limit);
    // The kept bytes as the hook wrote them; the transcript counts the rest.
    record.stdout_bytes = result.stdout_bytes;
    record.stderr_bytes = result.stderr_bytes;
    record.stdout_not_kept = result.stdout_not_kept;
    record.stderr_not_kept = result.stderr_not_kept;
    record.sweep_left = result.sweep_left;
    record_hook_run(record);
    // Must follow record_hook_run: the record has its own count of dropped bytes, and the marker
    // line is not something the hook wrote.
    note_not_kept(result.stdout_bytes, result.stdout_not_kept);
    note_not_kept(result.stderr_bytes, result.stderr_not_kept);
    // Checked after recording and marking, so a timed-out run is in the transcript too and its
    // failure text shows where a stream was cut.
    if (result.timed_out) {
        testrun::fail(std::string(HOOK_NAME) + " " + std::string(HOOK_SUBCOMMAND) +
                      " did not end within " + std::string(HOOK_TIMEOUT_VARIABLE) + "=" +
                      std::to_string(limit->count()) + " s; its process group was killed: stderr=" +
                      testrun::decode_lossy(result.stderr_bytes) +
                      " stdout=" + testrun::decode_lossy(result.stdout_bytes));
    }
    // Closes the scan once all output has been fed, before shown() and context() are read for the
    // result.
    scanner.finish();
    return HookOutput{.status = exit_status_of(result.wait_status),
                      .stdout_bytes = std::move(result.stdout_bytes),
                      .stderr_bytes = std::move(result.stderr_bytes),
                      .stdout_not_kept = result.stdout_not_kept,
                      .stderr_not_kept = result.stderr_not_kept,
                      .primer_shown = scanner.shown(),
                      .envelope_context = scanner.context()};
}

}  // namespace primer
