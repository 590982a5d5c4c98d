// End-to-end tests of the stand-in hook `vesk`: the built executable runs as a
// child process with an exact environment and a fresh home for every case.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/golden.hpp"
#include "support/private_dir.hpp"
#include "support/process_runner.hpp"
#include "support/sanitizers.hpp"

namespace {

namespace fs = std::filesystem;

const std::string SENTINEL = "last-seen-version.json";
const std::string FIRST_PAYLOAD = R"({"session_id":"s"})";
const std::string USAGE =
    "usage: vesk hook-check (reads the hook's JSON payload on standard input)\n";

// A change to the hook's environment; no value removes the variable. "<home>"
// in a value stands for the case's home directory.
using selftest::PrivateDir;
using EnvChange = std::pair<std::string, std::optional<std::string>>;

std::string expand_home(std::string text, const fs::path& home) {
    const std::string placeholder = "<home>";
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at)) {
        text.replace(at, placeholder.size(), home.string());
        at += home.string().size();
    }
    return text;
}

// What the host gives the hook, as the suite does; the test run's sanitizer
// settings reach the hook too.
std::vector<std::string> hook_environment(const fs::path& home,
                                          const std::vector<EnvChange>& changes) {
    std::map<std::string, std::string> variables = {{"KVR_HOME", home.string()},
                                                    {"CLAUDE_PLUGIN_ROOT", home.string()},
                                                    {"HOME", home.string()},
                                                    {"USERPROFILE", home.string()},
                                                    {"KVR_OVERRIDE_PKG_VERSION", "9.9.9"},
                                                    {"KVR_TRAMPOLINE_GUARD", "1"}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) variables[name] = value;
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            variables[name] = expand_home(*value, home);
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> environment;
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
    return environment;
}

// Generous: only a hook that hangs comes near it.
constexpr std::chrono::seconds WATCHDOG{30};

selftest::ProcessResult run_vesk(const fs::path& home, std::optional<std::string> input,
                                 const std::vector<EnvChange>& changes = {},
                                 std::vector<std::string> arguments = {"hook-check"}) {
    selftest::ProcessRequest request;
    request.argv.push_back(PRIMER_VESK_EXE);
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.environment = hook_environment(home, changes);
    request.input = std::move(input);
    request.watchdog = WATCHDOG;
    return selftest::run_process(request);
}

// The sanitizers reserve far more address space than any limit.
using selftest::SANITIZED;

// `vesk hook-check` with its address space limited to `mebibytes`, so a hook
// that reads without bound fails instead of taking the machine's memory.
selftest::ProcessResult run_vesk_limited(const fs::path& home, std::string input, long mebibytes,
                                         bool stdout_consumer_gone = false,
                                         std::chrono::milliseconds watchdog = WATCHDOG) {
    selftest::ProcessRequest request;
    if (SANITIZED) {
        request.argv = {PRIMER_VESK_EXE, "hook-check"};
    } else {
        request.argv = {
            "/bin/sh", "-c",
            "ulimit -v " + std::to_string(mebibytes * 1024) + " && exec \"$0\" hook-check",
            PRIMER_VESK_EXE};
    }
    request.environment = hook_environment(home, {});
    request.input = std::move(input);
    request.watchdog = watchdog;
    request.stdout_consumer_gone = stdout_consumer_gone;
    request.default_signals = true;
    return selftest::run_process(request);
}

// Reads only a regular file, never through a link: a FIFO or a link to a
// device that a broken hook left in a home must not stall the test.
std::optional<std::string> read_file(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (!fs::exists(status)) return std::nullopt;
    if (!fs::is_regular_file(status)) return "(not a regular file)";
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string result;
    result.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) result += text;
    return result;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Names in a directory, sorted: shows a temporary file left behind.
std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string primer_envelope_golden() {
    const auto text = read_file(fs::path(PRIMER_GOLDEN_DIR) / "hook" / "primer_envelope.txt");
    if (!text) throw std::runtime_error("golden file hook/primer_envelope.txt is missing");
    return *text;
}

void expect_exit(const selftest::ProcessResult& result, int code) {
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    EXPECT_EQ(result.exit_code, code);
}

struct Situation {
    const char* name;
    std::optional<std::string> sentinel_before;
    std::string payload;
    std::vector<EnvChange> env;
    bool shows_primer;
    std::optional<std::string> sentinel_after;
};

TEST(VeskHookCheck, FollowsTheSituationTable) {
    const std::string written = R"({"version":"9.9.9"})";
    const std::string older = R"({"version":"1.2.3"})";
    const std::string subagent = R"({"session_id":"s","agent_id":"sub-1"})";
    const std::vector<Situation> situations = {
        {"first install", std::nullopt, FIRST_PAYLOAD, {}, true, written},
        // Spaced unlike what the hook writes, so a rewrite would show.
        {"current version recorded",
         "{ \"version\": \"9.9.9\" }\n",
         FIRST_PAYLOAD,
         {},
         false,
         "{ \"version\": \"9.9.9\" }\n"},
        {"older version recorded (upgrade)", older, FIRST_PAYLOAD, {}, true, written},
        {"sentinel that is not a record", "garbage", FIRST_PAYLOAD, {}, true, written},
        {"subagent on a first install", std::nullopt, subagent, {}, false, std::nullopt},
        {"subagent after an upgrade", older, subagent, {}, false, older},
        {"nested echo call",
         std::nullopt,
         FIRST_PAYLOAD,
         {{"VESK_ECHO_COMMUNE", "1"}},
         false,
         std::nullopt},
        {"echo variable other than 1",
         std::nullopt,
         FIRST_PAYLOAD,
         {{"VESK_ECHO_COMMUNE", "0"}},
         true,
         written},
        // The payload is judged as a JSON reader judges it: only a top-level
        // key that decodes to exactly `agent_id` names a subagent.
        {"byte order mark and whitespace around the payload",
         std::nullopt,
         "\xEF\xBB\xBF \t\r\n" + FIRST_PAYLOAD + " \n",
         {},
         true,
         written},
        {"agent_id spelled with an escape",
         std::nullopt,
         R"({"session_id":"s","agent\u005fid":"x"})",
         {},
         false,
         std::nullopt},
        {"agent_id only inside another value",
         std::nullopt,
         R"({"session_id":"s","tool_input":{"agent_id":"x"},"list":[{"agent_id":"y"}]})",
         {},
         true,
         written},
        {"keys that only start like agent_id",
         std::nullopt,
         R"({"session_id":"s","agent_idx":1,"agent_i":2})",
         {},
         true,
         written},
        {"surrogate pairs and raw UTF-8 in strings",
         std::nullopt,
         "{\"session_id\":\"\\ud83d\\ude00 \xC3\xA9\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"}",
         {},
         true,
         written},
        {"numbers at the edges of a double",
         std::nullopt,
         R"({"session_id":"s","n":[-0.0e-5,1e-99999,1.7976931348623157e308,18446744073709551616]})",
         {},
         true,
         written},
    };
    const std::string envelope = primer_envelope_golden();
    for (const auto& situation : situations) {
        SCOPED_TRACE(situation.name);
        PrivateDir home;
        if (situation.sentinel_before)
            write_file(home.path() / SENTINEL, *situation.sentinel_before);

        const auto result = run_vesk(home.path(), situation.payload, situation.env);

        expect_exit(result, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, situation.shows_primer ? envelope : "");
        EXPECT_EQ(read_file(home.path() / SENTINEL), situation.sentinel_after);
        const auto expected_entries = situation.sentinel_after ? std::vector<std::string>{SENTINEL}
                                                               : std::vector<std::string>{};
        EXPECT_EQ(entries(home.path()), expected_entries);
    }
}

TEST(VeskHookCheck, SecondCallIsSilent) {
    PrivateDir home;
    const auto first = run_vesk(home.path(), FIRST_PAYLOAD);
    ASSERT_TRUE(selftest::expect_golden("hook/primer_envelope.txt", first.out));

    const auto second = run_vesk(home.path(), FIRST_PAYLOAD);

    expect_exit(second, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(read_file(home.path() / SENTINEL), R"({"version":"9.9.9"})");
    EXPECT_EQ(entries(home.path()), std::vector<std::string>{SENTINEL});
}

// A hook may be started with a small stack (a CI job's ulimit, the suite's
// own tests of its limits): nothing large lives on vesk's stack.
TEST(VeskHookCheck, ShowsThePrimerUnderA64KiBStackLimit) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers' runtimes need more stack than the limit";
    PrivateDir home;
    selftest::ProcessRequest request;
    request.argv = {"/bin/sh", "-c", "ulimit -s 64 && exec \"$0\" hook-check", PRIMER_VESK_EXE};
    request.environment = hook_environment(home.path(), {});
    request.input = FIRST_PAYLOAD;
    request.watchdog = WATCHDOG;
    const auto result = selftest::run_process(request);
    expect_exit(result, 0);
    EXPECT_TRUE(selftest::expect_golden("hook/primer_envelope.txt", result.out)) << result.err;
    EXPECT_EQ(read_file(home.path() / SENTINEL), R"({"version":"9.9.9"})");
}

// The scenarios look for these texts in the primer; the golden file alone
// would let a careless regeneration drop one.
TEST(VeskHookCheck, PrimerCarriesWhatTheScenariosLookFor) {
    PrivateDir home;
    const auto result = run_vesk(home.path(), FIRST_PAYLOAD);
    const auto envelope = nlohmann::json::parse(result.out);
    ASSERT_EQ(envelope["hookSpecificOutput"]["hookEventName"], "PreToolUse");
    const std::string context =
        envelope["hookSpecificOutput"]["additionalContext"].get<std::string>();

    for (const char* required : {"<kvr-primer>", "--- KVR Getting Started ---",
                                 "The KVR plugin is installed! Do you want a brief primer?",
                                 "\"Yes\"", "\"Skip\"", "<version>9.9.9</version>", "/live",
                                 "/clear", "/commune", "/list-agents", "/send", "/signoff"}) {
        EXPECT_NE(context.find(required), std::string::npos) << "missing: " << required;
    }
    for (const char* forbidden : {"<vesk_messages>", "<vesk_message", "priority=\"",
                                  "[VESK SYSTEM]", "[VESK SYSTEM - HIGHEST PRIORITY]"}) {
        EXPECT_EQ(context.find(forbidden), std::string::npos) << "present: " << forbidden;
    }
}

TEST(VeskHookCheck, BuiltInVersionWhenNoOverride) {
    for (const auto& override_version :
         {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        SCOPED_TRACE(override_version ? "override empty" : "override unset");
        PrivateDir home;
        const auto result =
            run_vesk(home.path(), FIRST_PAYLOAD, {{"KVR_OVERRIDE_PKG_VERSION", override_version}});

        const auto sentinel = read_file(home.path() / SENTINEL);
        ASSERT_TRUE(sentinel);
        const std::string built_in =
            nlohmann::json::parse(*sentinel).at("version").get<std::string>();
        EXPECT_FALSE(built_in.empty());
        EXPECT_NE(built_in, "9.9.9");
        std::string expected = primer_envelope_golden();
        const std::string tag = "<version>9.9.9</version>";
        expected.replace(expected.find(tag), tag.size(), "<version>" + built_in + "</version>");
        EXPECT_EQ(result.out, expected);
    }
}

// A rename replaces the directory entry; writing in place would change the old
// file, which a second link still shows.
TEST(VeskHookCheck, ReplacesTheSentinelInsteadOfRewritingIt) {
    PrivateDir home;
    const std::string older = R"({"version":"1.2.3"})";
    write_file(home.path() / SENTINEL, older);
    fs::create_hard_link(home.path() / SENTINEL, home.path() / "old-link");

    const auto result = run_vesk(home.path(), FIRST_PAYLOAD);

    expect_exit(result, 0);
    EXPECT_EQ(read_file(home.path() / SENTINEL), R"({"version":"9.9.9"})");
    EXPECT_EQ(read_file(home.path() / "old-link"), older);
    EXPECT_EQ(entries(home.path()), (std::vector<std::string>{SENTINEL, "old-link"}));
}

struct BadInput {
    const char* name;
    std::optional<std::string> input;  // nothing: standard input closed
    std::vector<EnvChange> env;
    void (*prepare)(const fs::path& home);
    std::string stderr_text;  // "<home>" stands for the home's path
};

TEST(VeskHookCheck, BadInputSkipsThePrimerAndExitsZero) {
    const std::vector<BadInput> cases = {
        {"standard input closed",
         std::nullopt,
         {},
         nullptr,
         "vesk: no primer: cannot read standard input: Bad file descriptor\n"},
        {"empty standard input",
         "",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 1)\n"},
        {"standard input not JSON",
         "hello",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 1)\n"},
        {"truncated payload",
         R"({"session_id":)",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 15)\n"},
        {"payload not an object",
         R"(["session_id","s"])",
         {},
         nullptr,
         "vesk: no primer: standard input is not a JSON object\n"},
        {"KVR_HOME unset",
         FIRST_PAYLOAD,
         {{"KVR_HOME", std::nullopt}},
         nullptr,
         "vesk: no primer: KVR_HOME is not set\n"},
        {"KVR_HOME empty",
         FIRST_PAYLOAD,
         {{"KVR_HOME", ""}},
         nullptr,
         "vesk: no primer: KVR_HOME is not set\n"},
        {"KVR_HOME names a missing directory",
         FIRST_PAYLOAD,
         {{"KVR_HOME", "<home>/missing"}},
         nullptr,
         "vesk: no primer: cannot write <home>/missing/last-seen-version.json: No such file or "
         "directory\n"},
        {"KVR_HOME names a file",
         FIRST_PAYLOAD,
         {{"KVR_HOME", "<home>/file"}},
         [](const fs::path& home) { write_file(home / "file", "x"); },
         "vesk: no primer: cannot write <home>/file/last-seen-version.json: Not a directory\n"},
        // The JSON reader takes a NUL for the end of its input: what follows
        // would go unread, a subagent's `agent_id` included.
        {"NUL after the payload",
         std::string(R"({"session_id":"s"})") + '\0' + R"({"agent_id":"x"})",
         {},
         nullptr,
         "vesk: no primer: standard input holds a NUL byte (byte 19)\n"},
        {"NUL inside a string",
         std::string(R"({"session_id":"s)") + '\0' + R"("})",
         {},
         nullptr,
         "vesk: no primer: standard input holds a NUL byte (byte 17)\n"},
        {"NUL alone",
         std::string(1, '\0'),
         {},
         nullptr,
         "vesk: no primer: standard input holds a NUL byte (byte 1)\n"},
        // The reader's own message would quote the whole megabyte.
        {"number of a megabyte",
         R"({"session_id":"s","n":1)" + std::string(1'000'000, '0') + "}",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 1000023)\n"},
        // What the JSON reader rejects, at the byte where it stops reading: the
        // offending byte of a malformed token, the last byte of a well-formed
        // one that stands where it may not.
        {"lone low surrogate",
         R"({"session_id":"\udc00"})",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 21)\n"},
        {"high surrogate without its low half",
         R"({"s":"\ud800\u0041"})",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 18)\n"},
        {"surrogate encoded in UTF-8",
         "{\"s\":\"\xED\xA0\x80\"}",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 8)\n"},
        {"overlong UTF-8",
         "{\"s\":\"\xC0\x80\"}",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 7)\n"},
        {"UTF-8 past U+10FFFF",
         "{\"s\":\"\xF4\x90\x80\x80\"}",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 8)\n"},
        {"unescaped tab in a string",
         "{\"s\":\"\t\"}",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 7)\n"},
        {"number that overflows a double",
         R"({"n":1.8e308})",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 12)\n"},
        {"number with a leading zero",
         R"({"n":01})",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 7)\n"},
        {"string where a colon belongs",
         R"({"s" "long string"})",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 18)\n"},
        {"broken byte order mark",
         "\xEF\xBB{}",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 3)\n"},
        {"trailing comma",
         R"({"session_id":"s",})",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 19)\n"},
        {"second value after the object",
         FIRST_PAYLOAD + " {}",
         {},
         nullptr,
         "vesk: no primer: standard input is not JSON (byte 20)\n"},
        // A number ends only at the byte after it, which is read first.
        {"NUL right after a number",
         std::string(R"({"n":1e999)") + '\0',
         {},
         nullptr,
         "vesk: no primer: standard input holds a NUL byte (byte 11)\n"},
        {"KVR_HOME holding a line feed",
         FIRST_PAYLOAD,
         {{"KVR_HOME", "<home>/a\nb"}},
         nullptr,
         "vesk: no primer: cannot write <home>/a\\nb/last-seen-version.json: No such file or "
         "directory\n"},
        {"KVR_HOME holding control and invalid bytes",
         FIRST_PAYLOAD,
         {{"KVR_HOME", "<home>/\x1b[2J\t\r\xc2\x85\xff\\"}},
         nullptr,
         "vesk: no primer: cannot write "
         "<home>/\\x1B[2J\\t\\r\\xC2\\x85\\xFF\\\\/last-seen-version.json: No such file "
         "or directory\n"},
        // The temporary file is written, then the rename fails: it must go.
        {"sentinel path is a directory",
         FIRST_PAYLOAD,
         {},
         [](const fs::path& home) { fs::create_directory(home / SENTINEL); },
         "vesk: no primer: cannot write <home>/last-seen-version.json: Is a directory\n"},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        PrivateDir home;
        if (bad.prepare) bad.prepare(home.path());
        const auto before = entries(home.path());

        const auto result = run_vesk(home.path(), bad.input, bad.env);

        expect_exit(result, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, expand_home(bad.stderr_text, home.path()));
        EXPECT_EQ(entries(home.path()), before);
    }
}

// A long text is cut, so that the line stays short whatever the reason holds.
TEST(VeskHookCheck, LongReasonIsCutToOneBoundedLine) {
    PrivateDir home;
    const std::string missing = home.path().string() + "/" + std::string(3000, 'x');

    const auto result = run_vesk(home.path(), FIRST_PAYLOAD, {{"KVR_HOME", missing}});

    expect_exit(result, 0);
    EXPECT_EQ(result.out, "");
    const std::string reason =
        "cannot write " + missing + "/last-seen-version.json: File name too long";
    EXPECT_EQ(result.err, "vesk: no primer: " + reason.substr(0, 1000) + "...\n");
}

// Root writes to any directory, so this case needs an ordinary user.
TEST(VeskHookCheck, ReadOnlyHomeSkipsThePrimer) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    PrivateDir home;
    fs::permissions(home.path(), fs::perms::owner_read | fs::perms::owner_exec);

    const auto result = run_vesk(home.path(), FIRST_PAYLOAD);

    fs::permissions(home.path(), fs::perms::owner_all);
    expect_exit(result, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(
        result.err,
        expand_home(
            "vesk: no primer: cannot write <home>/last-seen-version.json: Permission denied\n",
            home.path()));
    EXPECT_EQ(entries(home.path()), std::vector<std::string>{});
}

TEST(VeskHookCheck, WrongCommandLineIsAUsageError) {
    const std::vector<std::vector<std::string>> command_lines = {
        {}, {"hook"}, {"--help"}, {"hook-check", "extra"}};
    for (const auto& arguments : command_lines) {
        std::ostringstream shown;
        for (const auto& argument : arguments) shown << " [" << argument << "]";
        SCOPED_TRACE("vesk" + shown.str());
        PrivateDir home;

        const auto result = run_vesk(home.path(), FIRST_PAYLOAD, {}, arguments);

        expect_exit(result, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, USAGE);
        EXPECT_EQ(entries(home.path()), std::vector<std::string>{});
    }
}

// Entries in the sentinel's place that hold no record of ours: each counts as
// never primed, and a regular sentinel replaces the entry itself (never what a
// link points to). A reader that blocks or reads without bound hangs or runs
// out of memory here.
TEST(VeskHookCheck, OddSentinelEntriesCountAsNoRecord) {
    struct OddEntry {
        const char* name;
        void (*prepare)(const fs::path& home);
        std::vector<std::string> entries_after;
    };
    const std::vector<OddEntry> cases = {
        {"FIFO",
         [](const fs::path& home) { ASSERT_EQ(::mkfifo((home / SENTINEL).c_str(), 0600), 0); },
         {SENTINEL}},
        {"link to /dev/zero",
         [](const fs::path& home) { fs::create_symlink("/dev/zero", home / SENTINEL); },
         {SENTINEL}},
        {"link to a file holding the record",
         [](const fs::path& home) {
             write_file(home / "target", R"({"version":"9.9.9"})");
             fs::create_symlink(home / "target", home / SENTINEL);
         },
         {SENTINEL, "target"}},
        {"record followed by a NUL byte",
         [](const fs::path& home) {
             write_file(home / SENTINEL, std::string(R"({"version":"9.9.9"})") + '\0');
         },
         {SENTINEL}},
        {"record longer than 64 KiB",
         [](const fs::path& home) {
             write_file(home / SENTINEL, R"({"version":"9.9.9"})" + std::string(64 * 1024, ' '));
         },
         {SENTINEL}},
        {"unix socket file",
         [](const fs::path& home) {
             ASSERT_EQ(::mknod((home / SENTINEL).c_str(), S_IFSOCK | 0600, 0), 0);
         },
         {SENTINEL}},
    };
    const std::string envelope = primer_envelope_golden();
    for (const auto& odd : cases) {
        SCOPED_TRACE(odd.name);
        PrivateDir home;
        odd.prepare(home.path());

        const auto result = run_vesk_limited(home.path(), FIRST_PAYLOAD, 256);

        expect_exit(result, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, envelope);
        EXPECT_FALSE(fs::is_symlink(home.path() / SENTINEL));
        EXPECT_EQ(read_file(home.path() / SENTINEL), R"({"version":"9.9.9"})");
        EXPECT_EQ(entries(home.path()), odd.entries_after);
        if (fs::exists(home.path() / "target")) {
            EXPECT_EQ(read_file(home.path() / "target"), R"({"version":"9.9.9"})");
        }
        EXPECT_EQ(run_vesk(home.path(), FIRST_PAYLOAD).out, "") << "the second call";
    }
}

// A version is any byte string: it is recorded as text that names every byte
// (backslash escapes), shown that way in the primer, and compared in that form.
TEST(VeskHookCheck, AnyVersionBytesShowThePrimerOnce) {
    struct VersionCase {
        const char* name;
        std::string version;
        std::string recorded;  // the JSON string in the sentinel, escapes included
    };
    const std::vector<VersionCase> cases = {
        {"invalid byte", "9.9.9\xff", R"(9.9.9\\xFF)"},
        {"another invalid byte", "9.9.9\xfe", R"(9.9.9\\xFE)"},
        {"encoded surrogate", "1.0\xed\xa0\x80", R"(1.0\\xED\\xA0\\x80)"},
        {"truncated sequence", "1.0\xc3", R"(1.0\\xC3)"},
        {"backslash", "1.0\\xFF", R"(1.0\\\\xFF)"},
        {"valid non-ASCII", "1.0-\xc3\xa9", "1.0-\xc3\xa9"},
        {"line feed", "1.0\n2", R"(1.0\n2)"},
        // Records longer than the 64 KiB a sentinel of another version may
        // take: each call must still read back the record it wrote.
        {"70,000 characters", std::string(70'000, 'v'), std::string(70'000, 'v')},
        {"11,000 control characters", std::string(11'000, '\x01'), repeated(R"(\u0001)", 11'000)},
        {"16,000 invalid bytes", std::string(16'000, '\xff'), repeated(R"(\\xFF)", 16'000)},
    };
    const std::string golden = primer_envelope_golden();
    for (const auto& version : cases) {
        SCOPED_TRACE(version.name);
        PrivateDir home;
        const std::vector<EnvChange> env = {{"KVR_OVERRIDE_PKG_VERSION", version.version}};

        const auto first = run_vesk(home.path(), FIRST_PAYLOAD, env);
        const auto second = run_vesk(home.path(), FIRST_PAYLOAD, env);

        expect_exit(first, 0);
        EXPECT_EQ(first.err, "");
        const std::string sentinel = R"({"version":")" + version.recorded + R"("})";
        EXPECT_EQ(read_file(home.path() / SENTINEL), sentinel);
        std::string expected = golden;
        const std::string tag = "<version>9.9.9</version>";
        expected.replace(expected.find(tag), tag.size(),
                         "<version>" + version.recorded + "</version>");
        EXPECT_EQ(first.out, expected);
        expect_exit(second, 0);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(read_file(home.path() / SENTINEL), sentinel);
    }

    // Two versions that differ only in an invalid byte are two versions.
    PrivateDir home;
    ASSERT_NE(run_vesk(home.path(), FIRST_PAYLOAD, {{"KVR_OVERRIDE_PKG_VERSION", "9.9.9\xfe"}}).out,
              "");
    EXPECT_NE(run_vesk(home.path(), FIRST_PAYLOAD, {{"KVR_OVERRIDE_PKG_VERSION", "9.9.9\xff"}}).out,
              "");
}

// The reader of standard output has gone, as in a shell whose pipeline ended:
// the usual stderr line and exit 0, never a death by SIGPIPE. The record was
// made first and stays: the call counted as the one that showed the primer.
TEST(VeskHookCheck, StandardOutputWithoutReaderIsTheUsualLine) {
    PrivateDir home;

    const auto result =
        run_vesk_limited(home.path(), FIRST_PAYLOAD, 256, /*stdout_consumer_gone=*/true);

    expect_exit(result, 0);
    EXPECT_EQ(result.err,
              "vesk: no primer: cannot write the primer to standard output: Broken pipe\n");
    EXPECT_EQ(read_file(home.path() / SENTINEL), R"({"version":"9.9.9"})");
    EXPECT_EQ(entries(home.path()), std::vector<std::string>{SENTINEL});
    EXPECT_EQ(run_vesk(home.path(), FIRST_PAYLOAD).out, "");
}

// Only the top-level `agent_id` matters, and it is found however much comes
// before it; the payload is never held whole, nor any one string, key or
// number of it, and nesting costs no stack, so a 100 MB payload of any shape
// fits in a small address space. Sanitized builds, where no limit applies,
// read a tenth of it: enough to exercise the streaming read.
TEST(VeskHookCheck, LargePayloadIsReadInSmallMemory) {
    // A sanitizer's build reads about a hundred times slower and sets no
    // memory limit (see run_vesk_limited): a smaller payload shows its faults.
    const std::size_t size = SANITIZED ? 2'000'000 : 100'000'000;
    const std::string session = R"({"session_id":"s",)";
    // Each payload is made in one buffer of its final size: concatenating
    // 100 MB strings costs the test more than vesk's whole read.
    const auto payload = [session](std::string_view before, std::size_t count,
                                   std::string_view unit, std::string_view after) {
        std::string text;
        text.reserve(session.size() + before.size() + count * unit.size() + after.size());
        text.append(session).append(before);
        if (unit.size() == 1) {
            text.append(count, unit.front());
        } else {
            for (std::size_t index = 0; index < count; ++index) text.append(unit);
        }
        return text.append(after);
    };
    const std::string item = R"({"path":"src/file.cpp","lines":[1,2,3]},)";
    const std::size_t items = (size + item.size() - 1) / item.size();
    struct LargeCase {
        const char* name;
        std::function<std::string()>
            payload;  // made when the case runs: one payload in memory at a time
        bool shows_primer;
        std::string err;
    };
    const std::vector<LargeCase> cases = {
        {"agent_id after 100 MB",
         [&] {
             return payload(R"("tool_input":{"items":[)", items, item,
                            R"(0]},"agent_id":"sub-1"})");
         },
         false, ""},
        {"no agent_id in 100 MB",
         [&] { return payload(R"("tool_input":{"items":[)", items, item, "0]}}"); }, true, ""},
        {"one string of 100 MB, then agent_id",
         [&] { return payload(R"("tool_input":")", size, "a", R"(","agent_id":"sub-1"})"); }, false,
         ""},
        {"one key of 100 MB", [&] { return payload("\"", size, "k", R"(":1})"); }, true, ""},
        {"one number of 100 MB", [&] { return payload(R"("n":0.)", size, "7", "}"); }, true, ""},
        // Its value overflows a double: rejected at its last digit.
        {"one integer of 100 MB", [&] { return payload(R"("n":1)", size, "0", "}"); }, false,
         "vesk: no primer: standard input is not JSON (byte " +
             std::to_string(session.size() + 5 + size) + ")\n"},
        {"100 MB of nested arrays",
         [&] {
             std::string text = payload(R"("deep":)", size / 2, "[", "");
             text.reserve(text.size() + size / 2 + 1);
             return text.append(size / 2, ']').append("}");
         },
         true, ""},
    };
    for (const auto& large : cases) {
        SCOPED_TRACE(large.name);
        PrivateDir home;

        // The watchdog only guards against a hang: reading takes seconds.
        const auto result =
            run_vesk_limited(home.path(), large.payload(), 128, false, std::chrono::minutes(10));

        expect_exit(result, 0);
        EXPECT_EQ(result.err, large.err);
        EXPECT_EQ(result.out, large.shows_primer ? primer_envelope_golden() : "");
    }
}

// Callers of vesk held at one gate: each is started and left waiting on its
// standard input until all are, then every payload is written at once.
class GatedCallers {
public:
    GatedCallers(const fs::path& home, const fs::path& outputs, std::size_t count,
                 const std::vector<EnvChange>& changes = {}) {
        const auto environment = hook_environment(home, changes);
        std::vector<char*> envp;
        for (const auto& variable : environment)
            envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        for (std::size_t index = 0; index < count; ++index) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
            inputs_.push_back(fds[1]);
            posix_spawn_file_actions_t actions;
            ::posix_spawn_file_actions_init(&actions);
            ::posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
            const std::string out = (outputs / (std::to_string(index) + ".out")).string();
            const std::string err = (outputs / (std::to_string(index) + ".err")).string();
            ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0600);
            char* argv[] = {const_cast<char*>(PRIMER_VESK_EXE), const_cast<char*>("hook-check"),
                            nullptr};
            pid_t pid = 0;
            const int error =
                ::posix_spawn(&pid, PRIMER_VESK_EXE, &actions, nullptr, argv, envp.data());
            ::posix_spawn_file_actions_destroy(&actions);
            ::close(fds[0]);
            if (error != 0) throw std::runtime_error("posix_spawn failed");
            pids_.push_back(pid);
        }
    }
    ~GatedCallers() {
        for (const int fd : inputs_) ::close(fd);
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    GatedCallers(const GatedCallers&) = delete;
    GatedCallers& operator=(const GatedCallers&) = delete;

    // Waits (a while at most) until every caller sits in read(2) on its
    // standard input, then writes every payload and closes every input.
    void release(const std::string& payload) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::all_of(pids_.begin(), pids_.end(), waiting_on_input) &&
               std::chrono::steady_clock::now() < deadline) {
            ::usleep(1000);
        }
        for (const int fd : inputs_) {
            const ssize_t written = ::write(fd, payload.data(), payload.size());
            EXPECT_EQ(written, static_cast<ssize_t>(payload.size()));
        }
        for (const int fd : inputs_) ::close(fd);
        inputs_.clear();
    }

    // Waits for all; each one's status.
    std::vector<int> wait_all() {
        std::vector<int> statuses;
        for (const pid_t pid : pids_) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            statuses.push_back(status);
        }
        pids_.clear();
        return statuses;
    }

private:
    static bool waiting_on_input(pid_t pid) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        std::string first_argument;
        file >> number >> first_argument;
        return number == SYS_read && first_argument == "0x0";
    }

    std::vector<pid_t> pids_;
    std::vector<int> inputs_;
};

// Parallel first calls on one home, as an agent's parallel tool calls make:
// exactly one shows the primer, on a first install and on an upgrade alike,
// whatever the version's length and bytes.
TEST(VeskHookCheck, ConcurrentFirstCallsShowThePrimerOnce) {
    // A sanitizer's runtime makes every process start slow, and its checks
    // need no race to find a fault: fewer callers and rounds there.
    constexpr std::size_t CALLERS = SANITIZED ? 10 : 40;
    constexpr int ROUNDS = SANITIZED ? 2 : 15;  // of the two plain cases
    struct ConcurrentCase {
        const char* name;
        std::optional<std::string> sentinel_before;
        std::string version;
        std::string recorded;  // the JSON string in the sentinel, escapes included
        int rounds;
    };
    const std::vector<ConcurrentCase> cases = {
        {"first install", std::nullopt, "9.9.9", "9.9.9", ROUNDS},
        {"upgrade", R"({"version":"1.2.3"})", "9.9.9", "9.9.9", ROUNDS},
        // A record the call cannot read back counts as stale: every caller
        // that looks after the first record was made would show the primer.
        {"first install, 70,000 characters", std::nullopt, std::string(70'000, 'v'),
         std::string(70'000, 'v'), 1},
        {"upgrade, 11,000 control characters", R"({"version":"1.2.3"})",
         std::string(11'000, '\x01'), repeated(R"(\u0001)", 11'000), 1},
        {"first install, 16,000 invalid bytes", std::nullopt, std::string(16'000, '\xff'),
         repeated(R"(\\xFF)", 16'000), 1},
    };
    const std::string golden = primer_envelope_golden();
    for (const ConcurrentCase& c : cases) {
        std::string envelope = golden;
        const std::string tag = "<version>9.9.9</version>";
        envelope.replace(envelope.find(tag), tag.size(), "<version>" + c.recorded + "</version>");
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            PrivateDir home;
            PrivateDir outputs;
            if (c.sentinel_before) write_file(home.path() / SENTINEL, *c.sentinel_before);

            GatedCallers callers(home.path(), outputs.path(), CALLERS,
                                 {{"KVR_OVERRIDE_PKG_VERSION", c.version}});
            callers.release(FIRST_PAYLOAD);
            const auto statuses = callers.wait_all();

            std::size_t shown = 0;
            for (std::size_t index = 0; index < CALLERS; ++index) {
                EXPECT_TRUE(WIFEXITED(statuses[index]) && WEXITSTATUS(statuses[index]) == 0)
                    << "caller " << index;
                const auto out =
                    read_file(outputs.path() / (std::to_string(index) + ".out")).value_or("?");
                EXPECT_EQ(read_file(outputs.path() / (std::to_string(index) + ".err")), "")
                    << "caller " << index;
                if (out == envelope) {
                    ++shown;
                } else {
                    EXPECT_EQ(out, "") << "caller " << index;
                }
            }
            EXPECT_EQ(shown, 1u);
            EXPECT_EQ(read_file(home.path() / SENTINEL), R"({"version":")" + c.recorded + R"("})");
            EXPECT_EQ(entries(home.path()), std::vector<std::string>{SENTINEL});
            if (::testing::Test::HasFailure()) return;  // one round shows the fault
        }
    }
}

// Permission cases, run by a child that has dropped to `nobody`: root passes
// every permission check. Each case gives the home's mode and what is in it.
TEST(VeskHookCheck, SentinelPermissionsAsAnOrdinaryUser) {
    struct PermissionCase {
        const char* name;
        fs::perms home_mode;
        std::optional<std::string> sentinel;  // written by the test's user
        fs::perms sentinel_mode;
        std::string out;  // "envelope" for the primer
        std::string err;  // "<home>" stands for the home
        std::optional<std::string> sentinel_after;
    };
    const auto all = fs::perms::owner_all;
    const auto read_exec = fs::perms::owner_read | fs::perms::owner_exec;
    const auto write_exec = fs::perms::owner_write | fs::perms::owner_exec;
    const std::string current = R"({"version":"9.9.9"})";
    const std::string older = R"({"version":"1.2.3"})";
    const std::vector<PermissionCase> cases = {
        {"unreadable sentinel holding the current version", all, current, fs::perms::none,
         "envelope", "", current},
        {"read-only home, no sentinel", read_exec, std::nullopt, fs::perms::none, "",
         "vesk: no primer: cannot write <home>/last-seen-version.json: Permission denied\n",
         std::nullopt},
        {"read-only home, older sentinel", read_exec, older, fs::perms::owner_read, "",
         "vesk: no primer: cannot write <home>/last-seen-version.json: Permission denied\n", older},
        {"read-only home, current sentinel", read_exec, current, fs::perms::owner_read, "", "",
         current},
        {"home that cannot be listed", write_exec, std::nullopt, fs::perms::none, "envelope", "",
         current},
    };

    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = ::geteuid() == 0 ? nobody->pw_uid : ::geteuid();
    const gid_t gid = ::geteuid() == 0 ? nobody->pw_gid : ::getegid();
    const std::string envelope = primer_envelope_golden();

    for (const auto& permission : cases) {
        SCOPED_TRACE(permission.name);
        PrivateDir base;
        fs::permissions(base.path(), fs::perms::owner_all | fs::perms::others_exec);
        const fs::path home = base.path() / "home";
        fs::create_directory(home);
        if (permission.sentinel) {
            write_file(home / SENTINEL, *permission.sentinel);
            ASSERT_EQ(::chown((home / SENTINEL).c_str(), uid, gid), 0);
            fs::permissions(home / SENTINEL, permission.sentinel_mode);
        }
        ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
        fs::permissions(home, permission.home_mode);

        // The child reports through a pipe what it saw: stdout, then stderr.
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            // From inside the base the home is reached without searching
            // TMPDIR, which the ordinary user may not be allowed to.
            if (::chdir(base.path().c_str()) != 0) ::_exit(2);
            if (::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                 ::setresuid(uid, uid, uid) != 0)) {
                ::_exit(3);
            }
            std::string said;
            try {
                const auto result = run_vesk("home", FIRST_PAYLOAD);
                said = result.describe() + '\0' + result.out + '\0' + result.err;
            } catch (...) {
                ::_exit(4);
            }
            const bool written =
                ::write(report[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
            ::_exit(written ? 0 : 5);
        }
        ::close(report[1]);
        std::string said;
        char buffer[4096];
        for (ssize_t count; (count = ::read(report[0], buffer, sizeof buffer)) != 0;) {
            if (count > 0)
                said.append(buffer, static_cast<std::size_t>(count));
            else if (errno != EINTR)
                break;
        }
        ::close(report[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        fs::permissions(home, fs::perms::owner_all);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

        const auto first_nul = said.find('\0');
        const auto second_nul = said.find('\0', first_nul + 1);
        ASSERT_NE(second_nul, std::string::npos);
        EXPECT_EQ(said.substr(0, first_nul), "exit 0");
        EXPECT_EQ(said.substr(first_nul + 1, second_nul - first_nul - 1),
                  permission.out == "envelope" ? envelope : permission.out);
        EXPECT_EQ(said.substr(second_nul + 1), expand_home(permission.err, "home"));
        EXPECT_EQ(read_file(home / SENTINEL), permission.sentinel_after);
        const auto expected_entries = permission.sentinel_after ? std::vector<std::string>{SENTINEL}
                                                                : std::vector<std::string>{};
        EXPECT_EQ(entries(home), expected_entries);
    }
}

}  // namespace
