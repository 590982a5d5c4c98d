/*
 * Builds /bin/sh text for fake hooks and reads back what the scripts left behind. recording_hook
 * puts its numbering lines before a body; the other builders return plain strings to be joined
 * into such a body, and they need variables such as FAKE_HOOK_RECORDS and KVR_HOME when the script
 * runs. Afterwards the reading functions open the same record files by name. The process checks
 * poll /proc by pid or by argument and kill what is left at the deadline.
 */
#include "support/hook_scripts.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "guarantees.hpp"

namespace selftest {
namespace {

// Between single quotes /bin/sh keeps every byte as it is; a quote itself is
// closed, escaped and reopened.
std::string sh_quote(std::string_view bytes) {
    std::string quoted = "'";
    for (const char c : bytes) {
        if (c == '\'') {
            quoted += R"('\'')";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// Throws when the file is absent, so a run that never happened is not mistaken for one with an
// empty record.
std::string read_record(const FakeHook& hook, const std::string& name) {
    std::ifstream file(hook.records() / name, std::ios::binary);
    if (!file) throw std::runtime_error("the fake hook left no record " + name);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    if (at == std::string_view::npos) {
        throw std::invalid_argument("no \"" + std::string(from) + "\" to replace");
    }
    std::string result(text);
    result.replace(at, from.size(), to);
    return result;
}

std::string primer_envelope(std::string_view context) {
    // dump() escapes the text and puts it in double quotes; the quotes are cut off below because
    // only the escaped inside is passed on. A context of a"b dumps as "a\"b" and leaves a\"b.
    const std::string quoted = nlohmann::json(std::string(context)).dump();
    return envelope_line(std::string_view(quoted).substr(1, quoted.size() - 2));
}

std::string primer_envelope_escaping_markup(std::string_view context) {
    std::string line;
    // Works on the finished line, after JSON escaping, so the backslashes added here are not
    // escaped a second time.
    for (const char c : primer_envelope(context)) {
        if (c == '<') {
            line += "\\u003c";
        } else if (c == '>') {
            line += "\\u003e";
        } else if (c == '&') {
            line += "\\u0026";
        } else {
            line += c;
        }
    }
    return line;
}

std::string print_stdout(std::string_view bytes) { return "printf '%s' " + sh_quote(bytes) + "\n"; }

std::string print_stderr(std::string_view bytes) {
    return "printf '%s' " + sh_quote(bytes) + " >&2\n";
}

std::string write_sentinel(std::string_view bytes) {
    return "printf '%s' " + sh_quote(bytes) + " > \"$KVR_HOME/last-seen-version.json\"\n";
}

std::string recording_hook(std::string_view body) {
    // The run's line is appended before the lines are counted, so the first run gets n=1. The
    // arithmetic expansion drops any padding wc prints. cat uses up standard input, so a body that
    // needs the payload must read payload$n. The expansion with "-" and no colon records "unset"
    // only for a missing variable; an empty one leaves an empty file.
    std::string script = R"sh(echo run >> "$FAKE_HOOK_RECORDS/runs"
n=$(( $(wc -l < "$FAKE_HOOK_RECORDS/runs") ))
cat > "$FAKE_HOOK_RECORDS/payload$n"
printf '%s' "${VESK_ECHO_COMMUNE-unset}" > "$FAKE_HOOK_RECORDS/echo$n"
)sh";
    script += body;
    return script;
}

namespace {

// Needs the shell variable n, so it works only as a body under recording_hook. The sentinel is
// written before the envelope is printed, and the next run that finds it exits silently.
std::string well_behaved_body_printing(const std::string& envelope) {
    std::string body = R"sh(case "$(cat "$FAKE_HOOK_RECORDS/payload$n")" in
  *'"agent_id"'*) exit 0 ;;
esac
if [ "${VESK_ECHO_COMMUNE-}" = 1 ] || [ -e "$KVR_HOME/last-seen-version.json" ]; then
  exit 0
fi
printf '{"version":"%s"}' "$KVR_OVERRIDE_PKG_VERSION" > "$KVR_HOME/last-seen-version.json"
)sh";
    body += print_stdout(envelope);
    return body;
}

}  // namespace

std::string well_behaved_body() {
    return well_behaved_body_printing(primer_envelope(GOOD_PRIMER_CONTEXT));
}

std::string well_behaved_body_escaping_markup() {
    return well_behaved_body_printing(primer_envelope_escaping_markup(GOOD_PRIMER_CONTEXT));
}

// A hook that never ran has no "runs" file; the loop then reads nothing and the result is 0.
std::size_t hook_runs(const FakeHook& hook) {
    std::ifstream file(hook.records() / "runs");
    std::size_t runs = 0;
    for (std::string line; std::getline(file, line);) ++runs;
    return runs;
}

std::string recorded_payload(const FakeHook& hook, std::size_t run) {
    return read_record(hook, "payload" + std::to_string(run));
}

std::string recorded_echo_commune(const FakeHook& hook, std::size_t run) {
    return read_record(hook, "echo" + std::to_string(run));
}

// The expression stays unquoted so that the shell expands it when the line runs. Appending lets
// one hook record several pids.
std::string record_pid(std::string_view pid_expression) {
    return "echo " + std::string(pid_expression) + " >> \"$FAKE_HOOK_RECORDS/pids\"\n";
}

std::string start_detached(Detached how, std::string_view command) {
    // The process writes its pid into a file of its own once it runs, passed
    // as $0 so that even an emptied environment does not lose it.
    const std::string writes_pid = "echo $$ > \"$0.new\" && mv \"$0.new\" \"$0\"; ";
    // mktemp creates the marker empty, and the wait loop below tests for a non-empty file. The pid
    // is written to a second file and renamed over the marker, so the loop cannot see half a pid.
    // Since exec keeps the pid, the one the inner shell wrote is also that of the command.
    std::string script = "m=$(mktemp \"$FAKE_HOOK_RECORDS/started.XXXXXX\")\n";
    switch (how) {
        case Detached::Holder:
            script +=
                "setsid sh -c '" + writes_pid + "exec " + std::string(command) + "' \"$m\" &\n";
            break;
        case Detached::EmptyEnvironment:
            script += "env -i setsid sh -c '" + writes_pid + "exec " + std::string(command) +
                      "' \"$m\" &\n";
            break;
        case Detached::Daemon:
            // The subshell that starts it ends at once: the daemon is an orphan.
            script += "( setsid sh -c '" + writes_pid + "exec " + std::string(command) +
                      "' \"$m\" </dev/null >/dev/null 2>&1 & )\n";
            break;
        case Detached::NonDumpable:
            // Exec of a file its user may not read makes the process non-dumpable.
            script +=
                "cp /bin/sleep \"$m.sleep\" && chmod 0111 \"$m.sleep\"\n"
                "setsid sh -c '" +
                writes_pid + "exec \"$0.sleep\" " + std::string(command) + "' \"$m\" &\n";
            break;
    }
    script += "while [ ! -s \"$m\" ]; do sleep 0.01; done\n";
    script += "cat \"$m\" >> \"$FAKE_HOOK_RECORDS/pids\"\n";
    return script;
}

std::string find_suite() {
    if (!primer::build_guarantees().cleans_up_after_sigkill) return "suite=$PPID\n";
    // Reads the parent of the hook's parent: a status line "PPid:", a tab and 4711 gives
    // suite=4711.
    return "suite=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$PPID/status)\n";
}

std::vector<pid_t> recorded_pids(const FakeHook& hook) {
    std::ifstream file(hook.records() / "pids");
    std::vector<pid_t> pids;
    // Stops at the first word that is not a number; with no file the list is empty.
    for (long pid = 0; file >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

namespace {

// Neither gone nor a zombie; a zombie nobody reaps (no init in a container)
// has ended all the same. A 'Z' whose main thread has ended while another
// thread runs on (its task directory lists more than one) is running.
bool running(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream stat(dir + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last ")" is the one that ends it. In "42 (my) prog) Z 1" that is index 12, and the state
    // letter is at index 14.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    if (state != 'Z' && state != 'X') return true;
    std::error_code error;
    const auto threads = std::distance(std::filesystem::directory_iterator(dir + "/task", error),
                                       std::filesystem::directory_iterator());
    // If the task directory cannot be opened, the process has gone in the meantime and counts as
    // ended.
    return !error && threads > 1;
}

}  // namespace

std::string unique_sleep_argument() {
    static int count = 0;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Pid, call number and microseconds are joined as decimals: pid 4711, first call, 25
    // microseconds gives "300.4711125". A sleep given this ends by itself after about five
    // minutes.
    return "300." + std::to_string(::getpid()) + std::to_string(++count) +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count() %
                          1000000);
}

namespace {

std::vector<pid_t> with_argument(const std::string& argument) {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::string word;
        // Arguments in cmdline are separated by NUL bytes and compared whole, so a shell whose -c
        // text merely contains the argument does not match. The break keeps a pid from being
        // listed twice.
        while (std::getline(file, word, '\0')) {
            if (word == argument && running(std::stoi(name))) {
                found.push_back(std::stoi(name));
                break;
            }
        }
    }
    return found;
}

}  // namespace

std::vector<pid_t> running_with_argument(const std::string& argument,
                                         std::chrono::milliseconds patience) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    std::vector<pid_t> alive = with_argument(argument);
    while (!alive.empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A fresh scan of /proc, so a process that appears during the wait is found too.
        alive = with_argument(argument);
    }
    for (const pid_t pid : alive) ::kill(pid, SIGKILL);
    return alive;
}

std::vector<pid_t> still_running(const std::vector<pid_t>& pids,
                                 std::chrono::milliseconds patience) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    std::vector<pid_t> alive;
    for (;;) {
        // Each pass starts again from all of `pids`. The deadline is tested after the check, so
        // even a patience of zero gives one full look.
        alive.clear();
        for (const pid_t pid : pids) {
            if (running(pid)) alive.push_back(pid);
        }
        if (alive.empty() || std::chrono::steady_clock::now() >= give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const pid_t pid : alive) ::kill(pid, SIGKILL);
    return alive;
}

}  // namespace selftest
