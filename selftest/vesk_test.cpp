// End-to-end tests of the stand-in hook `vesk`: the built executable runs as a
// child process with an exact environment and a fresh home for every case.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "support/process_runner.hpp"

namespace {

namespace fs = std::filesystem;

const std::string SENTINEL = "last-seen-version.json";
const std::string FIRST_PAYLOAD = R"({"session_id":"s"})";
const std::string USAGE = "usage: vesk hook-check (reads the hook's JSON payload on standard input)\n";

// A change to the hook's environment; no value removes the variable. "<home>"
// in a value stands for the case's home directory.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

std::string expand_home(std::string text, const fs::path& home) {
    const std::string placeholder = "<home>";
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
        text.replace(at, placeholder.size(), home.string());
        at += home.string().size();
    }
    return text;
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vesk-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const noexcept { return path_; }

private:
    fs::path path_;
};

// What the host gives the hook, as the suite does; the test run's sanitizer
// settings reach the hook too.
std::vector<std::string> hook_environment(const fs::path& home, const std::vector<EnvChange>& changes) {
    std::map<std::string, std::string> variables = {
        {"KVR_HOME", home.string()},  {"CLAUDE_PLUGIN_ROOT", home.string()},
        {"HOME", home.string()},      {"USERPROFILE", home.string()},
        {"KVR_OVERRIDE_PKG_VERSION", "9.9.9"}, {"KVR_TRAMPOLINE_GUARD", "1"}};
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

selftest::ProcessResult run_vesk(const fs::path& home, std::optional<std::string> input,
                                 const std::vector<EnvChange>& changes = {},
                                 std::vector<std::string> arguments = {"hook-check"}) {
    selftest::ProcessRequest request;
    request.argv.push_back(PRIMER_VESK_EXE);
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.environment = hook_environment(home, changes);
    request.input = std::move(input);
    return selftest::run_process(request);
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Names in a directory, sorted: shows a temporary file left behind.
std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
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
        {"current version recorded", "{ \"version\": \"9.9.9\" }\n", FIRST_PAYLOAD, {}, false,
         "{ \"version\": \"9.9.9\" }\n"},
        {"older version recorded (upgrade)", older, FIRST_PAYLOAD, {}, true, written},
        {"sentinel that is not a record", "garbage", FIRST_PAYLOAD, {}, true, written},
        {"subagent on a first install", std::nullopt, subagent, {}, false, std::nullopt},
        {"subagent after an upgrade", older, subagent, {}, false, older},
        {"nested echo call", std::nullopt, FIRST_PAYLOAD, {{"VESK_ECHO_COMMUNE", "1"}}, false, std::nullopt},
        {"echo variable other than 1", std::nullopt, FIRST_PAYLOAD, {{"VESK_ECHO_COMMUNE", "0"}}, true, written},
    };
    const std::string envelope = primer_envelope_golden();
    for (const auto& situation : situations) {
        SCOPED_TRACE(situation.name);
        TempDir home;
        if (situation.sentinel_before) write_file(home.path() / SENTINEL, *situation.sentinel_before);

        const auto result = run_vesk(home.path(), situation.payload, situation.env);

        expect_exit(result, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, situation.shows_primer ? envelope : "");
        EXPECT_EQ(read_file(home.path() / SENTINEL), situation.sentinel_after);
        const auto expected_entries =
            situation.sentinel_after ? std::vector<std::string>{SENTINEL} : std::vector<std::string>{};
        EXPECT_EQ(entries(home.path()), expected_entries);
    }
}

TEST(VeskHookCheck, SecondCallIsSilent) {
    TempDir home;
    const auto first = run_vesk(home.path(), FIRST_PAYLOAD);
    ASSERT_EQ(first.out, primer_envelope_golden());

    const auto second = run_vesk(home.path(), FIRST_PAYLOAD);

    expect_exit(second, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(read_file(home.path() / SENTINEL), R"({"version":"9.9.9"})");
    EXPECT_EQ(entries(home.path()), std::vector<std::string>{SENTINEL});
}

// The scenarios look for these texts in the primer; the golden file alone
// would let a careless regeneration drop one.
TEST(VeskHookCheck, PrimerCarriesWhatTheScenariosLookFor) {
    TempDir home;
    const auto result = run_vesk(home.path(), FIRST_PAYLOAD);
    const auto envelope = nlohmann::json::parse(result.out);
    ASSERT_EQ(envelope["hookSpecificOutput"]["hookEventName"], "PreToolUse");
    const std::string context = envelope["hookSpecificOutput"]["additionalContext"].get<std::string>();

    for (const char* required :
         {"<kvr-primer>", "--- KVR Getting Started ---", "The KVR plugin is installed! Do you want a brief primer?",
          "\"Yes\"", "\"Skip\"", "<version>9.9.9</version>", "/live", "/clear", "/commune", "/list-agents", "/send",
          "/signoff"}) {
        EXPECT_NE(context.find(required), std::string::npos) << "missing: " << required;
    }
    for (const char* forbidden :
         {"<vesk_messages>", "<vesk_message", "priority=\"", "[VESK SYSTEM]", "[VESK SYSTEM - HIGHEST PRIORITY]"}) {
        EXPECT_EQ(context.find(forbidden), std::string::npos) << "present: " << forbidden;
    }
}

TEST(VeskHookCheck, BuiltInVersionWhenNoOverride) {
    for (const auto& override_version : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        SCOPED_TRACE(override_version ? "override empty" : "override unset");
        TempDir home;
        const auto result = run_vesk(home.path(), FIRST_PAYLOAD, {{"KVR_OVERRIDE_PKG_VERSION", override_version}});

        const auto sentinel = read_file(home.path() / SENTINEL);
        ASSERT_TRUE(sentinel);
        const std::string built_in = nlohmann::json::parse(*sentinel).at("version").get<std::string>();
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
    TempDir home;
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
        {"standard input closed", std::nullopt, {}, nullptr,
         "vesk: no primer: cannot read standard input: Bad file descriptor\n"},
        {"empty standard input", "", {}, nullptr, "vesk: no primer: standard input is not JSON (byte 1)\n"},
        {"standard input not JSON", "hello", {}, nullptr, "vesk: no primer: standard input is not JSON (byte 1)\n"},
        {"truncated payload", R"({"session_id":)", {}, nullptr,
         "vesk: no primer: standard input is not JSON (byte 15)\n"},
        {"payload not an object", R"(["session_id","s"])", {}, nullptr,
         "vesk: no primer: standard input is not a JSON object\n"},
        {"KVR_HOME unset", FIRST_PAYLOAD, {{"KVR_HOME", std::nullopt}}, nullptr,
         "vesk: no primer: KVR_HOME is not set\n"},
        {"KVR_HOME empty", FIRST_PAYLOAD, {{"KVR_HOME", ""}}, nullptr, "vesk: no primer: KVR_HOME is not set\n"},
        {"KVR_HOME names a missing directory", FIRST_PAYLOAD, {{"KVR_HOME", "<home>/missing"}}, nullptr,
         "vesk: no primer: cannot write <home>/missing/last-seen-version.json: No such file or directory\n"},
        {"KVR_HOME names a file", FIRST_PAYLOAD, {{"KVR_HOME", "<home>/file"}},
         [](const fs::path& home) { write_file(home / "file", "x"); },
         "vesk: no primer: cannot write <home>/file/last-seen-version.json: Not a directory\n"},
        // The temporary file is written, then the rename fails: it must go.
        {"sentinel path is a directory", FIRST_PAYLOAD, {},
         [](const fs::path& home) { fs::create_directory(home / SENTINEL); },
         "vesk: no primer: cannot write <home>/last-seen-version.json: Is a directory\n"},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        TempDir home;
        if (bad.prepare) bad.prepare(home.path());
        const auto before = entries(home.path());

        const auto result = run_vesk(home.path(), bad.input, bad.env);

        expect_exit(result, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, expand_home(bad.stderr_text, home.path()));
        EXPECT_EQ(entries(home.path()), before);
    }
}

// Root writes to any directory, so this case needs an ordinary user.
TEST(VeskHookCheck, ReadOnlyHomeSkipsThePrimer) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir home;
    fs::permissions(home.path(), fs::perms::owner_read | fs::perms::owner_exec);

    const auto result = run_vesk(home.path(), FIRST_PAYLOAD);

    fs::permissions(home.path(), fs::perms::owner_all);
    expect_exit(result, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expand_home("vesk: no primer: cannot write <home>/last-seen-version.json: Permission denied\n",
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
        TempDir home;

        const auto result = run_vesk(home.path(), FIRST_PAYLOAD, {}, arguments);

        expect_exit(result, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, USAGE);
        EXPECT_EQ(entries(home.path()), std::vector<std::string>{});
    }
}

}  // namespace
