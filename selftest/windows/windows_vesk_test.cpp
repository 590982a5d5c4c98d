// The stand-in hook vesk.exe on Windows, run as a child with its standard
// input in a pipe and its output in files, an exact environment and a fresh
// home for every case: what vesk_test checks on Linux where it means the same
// here, and what only Windows can get wrong (text-mode streams, UTF-16
// variables and names, the lock file).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/golden.hpp"
#include "windows/support/windows_child.hpp"

namespace {

namespace fs = std::filesystem;

const std::wstring SENTINEL = L"last-seen-version.json";
const std::wstring LOCK = L"last-seen-version.json.lock";
const std::string FIRST_PAYLOAD = R"({"session_id":"s"})";

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
    return wide;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                          length, nullptr, nullptr);
    return bytes;
}

// What the system says of an error, as vesk writes it: UTF-8 on one line,
// without the final period.
std::string system_message(DWORD code) {
    wchar_t* message = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text = length > 0 ? std::wstring(message, length) : std::wstring();
    if (message != nullptr) ::LocalFree(message);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    if (!text.empty() && text.back() == L'.') text.pop_back();
    return narrow(text);
}

// A path as vesk's one line of standard error shows it: a backslash is
// doubled there, as on every system, so that `\xHH` can only be an escape.
std::string shown(const std::wstring& path) {
    std::string text;
    for (const char c : narrow(path)) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return text;
}

// A new directory under the temporary directory, removed with its contents.
class TemporaryDir {
public:
    explicit TemporaryDir(const std::wstring& suffix = L"") {
        static std::atomic<int> counter{0};
        wchar_t base[MAX_PATH + 1];
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
        // wine reuses small process ids: a name taken by an earlier run that
        // ended without its clean-up is passed over.
        do {
            path_ = fs::path(std::wstring(base, length)) /
                    (L"vesk-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                     std::to_wstring(counter++) + suffix);
        } while (!fs::create_directory(path_));
    }
    ~TemporaryDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryDir(const TemporaryDir&) = delete;
    TemporaryDir& operator=(const TemporaryDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::optional<std::string> read_file(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (!fs::exists(status)) return std::nullopt;
    if (!fs::is_regular_file(status)) return "(not a regular file)";
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::wstring> entries(const fs::path& directory) {
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().wstring());
    std::sort(names.begin(), names.end());
    return names;
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string result;
    for (std::size_t i = 0; i < times; ++i) result += text;
    return result;
}

std::vector<std::wstring> sorted(std::vector<std::wstring> names) {
    std::sort(names.begin(), names.end());
    return names;
}

std::string primer_envelope(const std::string& recorded = "9.9.9") {
    std::string envelope = selftest::read_golden("hook/primer_envelope.txt");
    const std::string tag = "<version>9.9.9</version>";
    envelope.replace(envelope.find(tag), tag.size(), "<version>" + recorded + "</version>");
    return envelope;
}

// A change to vesk's environment, in UTF-16 so that any value can be given;
// no value removes the variable.
using EnvChange = std::pair<std::wstring, std::optional<std::wstring>>;

bool same_name(const std::wstring& entry, const std::wstring& name) {
    if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
    return ::CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                  static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with the variables the suite sets for a hook,
// then `changes`, as CreateProcessW takes it.
std::wstring environment_block(const fs::path& home, const std::vector<EnvChange>& changes) {
    std::vector<std::wstring> block_entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* at = block; *at != L'\0'; at += std::wcslen(at) + 1)
            block_entries.emplace_back(at);
        ::FreeEnvironmentStringsW(block);
    }
    std::vector<EnvChange> all = {{L"KVR_HOME", home.wstring()},
                                  {L"CLAUDE_PLUGIN_ROOT", home.wstring()},
                                  {L"HOME", home.wstring()},
                                  {L"USERPROFILE", home.wstring()},
                                  {L"KVR_OVERRIDE_PKG_VERSION", L"9.9.9"},
                                  {L"KVR_TRAMPOLINE_GUARD", L"1"},
                                  {L"VESK_ECHO_COMMUNE", std::nullopt}};
    all.insert(all.end(), changes.begin(), changes.end());
    for (const auto& [name, value] : all) {
        std::erase_if(block_entries,
                      [&](const std::wstring& entry) { return same_name(entry, name); });
        if (value) block_entries.push_back(name + L"=" + *value);
    }
    std::wstring block;
    for (const std::wstring& entry : block_entries) {
        block += entry;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    HANDLE get() const { return handle_; }
    void reset() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_;
};

struct Outcome {
    DWORD exit_code = 0;
    std::string out;
    std::string err;
};

// One started vesk.exe, waiting on its standard input until release().
class Call {
public:
    Call(const fs::path& home, const fs::path& outputs, int index,
         const std::vector<EnvChange>& changes, std::vector<std::string> arguments,
         bool stdout_reader_gone)
        : out_path_(outputs / (std::to_wstring(index) + L".out")),
          err_path_(outputs / (std::to_wstring(index) + L".err")) {
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE input_read = nullptr;
        HANDLE input_write = nullptr;
        EXPECT_TRUE(::CreatePipe(&input_read, &input_write, &inherited, 1 << 20));
        Handle child_input(input_read);
        input_ = Handle(input_write);
        ::SetHandleInformation(input_.get(), HANDLE_FLAG_INHERIT, 0);

        Handle child_output;
        if (stdout_reader_gone) {
            HANDLE read_end = nullptr;
            HANDLE write_end = nullptr;
            EXPECT_TRUE(::CreatePipe(&read_end, &write_end, &inherited, 0));
            ::CloseHandle(read_end);
            child_output = Handle(write_end);
        } else {
            child_output = Handle(::CreateFileW(out_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                                &inherited, CREATE_ALWAYS, 0, nullptr));
        }
        Handle child_error(::CreateFileW(err_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                         &inherited, CREATE_ALWAYS, 0, nullptr));

        const std::wstring program = selftest::beside_this_program(L"vesk.exe");
        std::wstring command_line = L"\"" + program + L"\"";
        for (const std::string& argument : arguments) command_line += L" " + widen(argument);
        std::wstring environment = environment_block(home, changes);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = child_input.get();
        startup.hStdOutput = child_output.get();
        startup.hStdError = child_error.get();
        PROCESS_INFORMATION process{};
        // One call started at a time: the inheritable ends of this call are
        // closed before the next starts, so no call holds another's input.
        started_ = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                    CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                    environment.data(), nullptr, &startup, &process) != 0;
        EXPECT_TRUE(started_) << "CreateProcessW failed: " << ::GetLastError();
        if (started_) {
            ::CloseHandle(process.hThread);
            process_ = Handle(process.hProcess);
        }
    }

    void release(const std::string& payload) {
        DWORD written = 0;
        if (!payload.empty()) {
            EXPECT_TRUE(::WriteFile(input_.get(), payload.data(),
                                    static_cast<DWORD>(payload.size()), &written, nullptr));
        }
        input_.reset();
    }

    Outcome finish() {
        Outcome outcome;
        if (!started_) return outcome;
        EXPECT_EQ(::WaitForSingleObject(process_.get(), 60'000), WAIT_OBJECT_0);
        ::GetExitCodeProcess(process_.get(), &outcome.exit_code);
        outcome.out = read_file(out_path_).value_or("");
        outcome.err = read_file(err_path_).value_or("");
        return outcome;
    }

private:
    fs::path out_path_;
    fs::path err_path_;
    Handle input_;
    Handle process_;
    bool started_ = false;
};

Outcome run_vesk(const fs::path& home, const std::string& payload,
                 const std::vector<EnvChange>& changes = {},
                 std::vector<std::string> arguments = {"hook-check"},
                 bool stdout_reader_gone = false) {
    TemporaryDir outputs;
    Call call(home, outputs.path(), 0, changes, std::move(arguments), stdout_reader_gone);
    call.release(payload);
    return call.finish();
}

struct Situation {
    const char* name;
    std::optional<std::string> sentinel_before;
    std::string payload;
    std::vector<EnvChange> env;
    bool shows_primer;
    std::optional<std::string> sentinel_after;
    bool judged;  // the sentinel was judged, so the lock file was made
};

TEST(VeskOnWindows, FollowsTheSituationTable) {
    const std::string written = R"({"version":"9.9.9"})";
    const std::string older = R"({"version":"1.2.3"})";
    const std::string subagent = R"({"session_id":"s","agent_id":"sub-1"})";
    const std::vector<Situation> situations = {
        {"first install", std::nullopt, FIRST_PAYLOAD, {}, true, written, true},
        // Spaced and ended in CR LF, so that a rewrite would show.
        {"current version recorded",
         "{ \"version\": \"9.9.9\" }\r\n",
         FIRST_PAYLOAD,
         {},
         false,
         "{ \"version\": \"9.9.9\" }\r\n",
         true},
        {"older version recorded (upgrade)", older, FIRST_PAYLOAD, {}, true, written, true},
        {"sentinel that is not a record", "garbage", FIRST_PAYLOAD, {}, true, written, true},
        {"subagent on a first install", std::nullopt, subagent, {}, false, std::nullopt, false},
        {"subagent after an upgrade", older, subagent, {}, false, older, false},
        {"nested echo call",
         std::nullopt,
         FIRST_PAYLOAD,
         {{L"VESK_ECHO_COMMUNE", L"1"}},
         false,
         std::nullopt,
         false},
        {"echo variable other than 1",
         std::nullopt,
         FIRST_PAYLOAD,
         {{L"VESK_ECHO_COMMUNE", L"0"}},
         true,
         written,
         true},
    };
    for (const auto& situation : situations) {
        SCOPED_TRACE(situation.name);
        TemporaryDir home;
        if (situation.sentinel_before)
            write_file(home.path() / SENTINEL, *situation.sentinel_before);

        const Outcome outcome = run_vesk(home.path(), situation.payload, situation.env);

        EXPECT_EQ(outcome.exit_code, 0u);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.out, situation.shows_primer ? primer_envelope() : "");
        EXPECT_EQ(read_file(home.path() / SENTINEL), situation.sentinel_after);
        // The lock file stays once a call has judged the sentinel.
        std::vector<std::wstring> expected;
        if (situation.sentinel_after) expected.push_back(SENTINEL);
        if (situation.judged) expected.push_back(LOCK);
        EXPECT_EQ(entries(home.path()), sorted(expected));
    }
}

TEST(VeskOnWindows, SecondCallIsSilent) {
    TemporaryDir home;
    EXPECT_EQ(run_vesk(home.path(), FIRST_PAYLOAD).out, primer_envelope());

    const Outcome second = run_vesk(home.path(), FIRST_PAYLOAD);

    EXPECT_EQ(second.exit_code, 0u);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(read_file(home.path() / SENTINEL), R"({"version":"9.9.9"})");
}

// The C runtime's text mode would drop the CR of a CR LF, end the input at a
// Ctrl-Z and write LF as CR LF. vesk's streams pass bytes as they are: the
// byte counts of its messages count every CR, a Ctrl-Z is a byte like any
// other (and no JSON), and its output lines end in LF alone (the envelope is
// compared byte for byte in the other cases).
TEST(VeskOnWindows, StandardStreamsPassBytesUnchanged) {
    struct StreamCase {
        const char* name;
        std::string payload;
        std::string out;
        std::string err;
    };
    const std::vector<StreamCase> cases = {
        {"CR LF before a trailing comma", "\r\n\r\n" + std::string(R"({"session_id":"s",})"), "",
         "vesk: no primer: standard input is not JSON (byte 23)\n"},
        {"Ctrl-Z after the payload", FIRST_PAYLOAD + "\x1a" + R"({"agent_id":"x"})", "",
         "vesk: no primer: standard input is not JSON (byte 19)\n"},
        {"Ctrl-Z alone", "\x1a", "", "vesk: no primer: standard input is not JSON (byte 1)\n"},
        {"agent_id after CR LF", "{\"session_id\":\"s\",\r\n\"agent_id\":\"x\"}\r\n", "", ""},
        {"CR LF around the payload", "\r\n" + FIRST_PAYLOAD + "\r\n", primer_envelope(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDir home;
        const Outcome outcome = run_vesk(home.path(), c.payload);
        EXPECT_EQ(outcome.exit_code, 0u);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
}

// KVR_HOME and the version come from the UTF-16 environment: any name the
// file system takes is a home, and a version of any characters is recorded as
// it is compared, an unpaired surrogate included.
TEST(VeskOnWindows, UnicodeHomesAndVersions) {
    {
        SCOPED_TRACE("home named in several scripts");
        TemporaryDir home(L"-h\u00f6m\u00e9-\u30db\u30fc\u30e0-\U0001F600");
        const Outcome outcome = run_vesk(home.path(), FIRST_PAYLOAD);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.out, primer_envelope());
        EXPECT_EQ(read_file(home.path() / SENTINEL), R"({"version":"9.9.9"})");
        EXPECT_EQ(run_vesk(home.path(), FIRST_PAYLOAD).out, "") << "the second call";
    }
    {
        SCOPED_TRACE("missing home named in several scripts");
        TemporaryDir base;
        const fs::path missing = base.path() / L"\u00e9t\u00e9-\u96ea";
        const Outcome outcome =
            run_vesk(base.path(), FIRST_PAYLOAD, {{L"KVR_HOME", missing.wstring()}});
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err,
                  "vesk: no primer: cannot write " + shown(missing.wstring()) +
                      "\\\\last-seen-version.json: " + system_message(ERROR_PATH_NOT_FOUND) + "\n");
    }
    struct VersionCase {
        const char* name;
        std::wstring version;
        std::string recorded;  // the JSON string in the sentinel
    };
    const std::vector<VersionCase> versions = {
        {"letters of several scripts", L"1.0-\u00e9-\u96ea-\U0001F600",
         "1.0-\xc3\xa9-\xe9\x9b\xaa-\xf0\x9f\x98\x80"},
        {"unpaired high surrogate", L"1.0\xD800", R"(1.0\\xED\\xA0\\x80)"},
        {"unpaired low surrogate", L"1.0\xDC00", R"(1.0\\xED\\xB0\\x80)"},
        {"backslash", L"1.0\\xFF", R"(1.0\\\\xFF)"},
        {"line feed", L"1.0\n2", R"(1.0\n2)"},
        // A record longer than the 64 KiB a sentinel of another version may
        // take: each call must still read back the record it wrote.
        {"11,000 control characters", std::wstring(11'000, L'\x01'), repeated(R"(\u0001)", 11'000)},
    };
    for (const auto& version : versions) {
        SCOPED_TRACE(version.name);
        TemporaryDir home;
        const std::vector<EnvChange> env = {{L"KVR_OVERRIDE_PKG_VERSION", version.version}};
        const Outcome first = run_vesk(home.path(), FIRST_PAYLOAD, env);
        const Outcome second = run_vesk(home.path(), FIRST_PAYLOAD, env);
        EXPECT_EQ(first.err, "");
        EXPECT_EQ(first.out, primer_envelope(version.recorded));
        EXPECT_EQ(read_file(home.path() / SENTINEL),
                  R"({"version":")" + version.recorded + R"("})");
        EXPECT_EQ(second.out, "");
    }
    // Two versions that differ only in which lone surrogate they hold.
    TemporaryDir home;
    ASSERT_NE(run_vesk(home.path(), FIRST_PAYLOAD, {{L"KVR_OVERRIDE_PKG_VERSION", L"9\xD800"}}).out,
              "");
    EXPECT_NE(run_vesk(home.path(), FIRST_PAYLOAD, {{L"KVR_OVERRIDE_PKG_VERSION", L"9\xD801"}}).out,
              "");
}

struct BadInput {
    const char* name;
    std::string input;
    std::vector<EnvChange> env;
    std::string err;  // "<home>" stands for the home
};

TEST(VeskOnWindows, BadInputSkipsThePrimerAndExitsZero) {
    const std::vector<BadInput> cases = {
        {"empty standard input", "", {}, "vesk: no primer: standard input is not JSON (byte 1)\n"},
        {"payload not an object",
         R"(["session_id","s"])",
         {},
         "vesk: no primer: standard input is not a JSON object\n"},
        {"NUL after the payload",
         FIRST_PAYLOAD + std::string(1, '\0') + "{}",
         {},
         "vesk: no primer: standard input holds a NUL byte (byte 19)\n"},
        {"KVR_HOME unset",
         FIRST_PAYLOAD,
         {{L"KVR_HOME", std::nullopt}},
         "vesk: no primer: KVR_HOME is not set\n"},
        {"KVR_HOME empty",
         FIRST_PAYLOAD,
         {{L"KVR_HOME", L""}},
         "vesk: no primer: KVR_HOME is not set\n"},
        {"KVR_HOME names a missing directory",
         FIRST_PAYLOAD,
         {{L"KVR_HOME", L"<home>\\missing"}},
         "vesk: no primer: cannot write <home>\\\\missing\\\\last-seen-version.json: " +
             system_message(ERROR_PATH_NOT_FOUND) + "\n"},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        TemporaryDir home;
        std::vector<EnvChange> env = bad.env;
        for (auto& [name, value] : env) {
            if (value && value->starts_with(L"<home>"))
                value = home.path().wstring() + value->substr(6);
        }
        const Outcome outcome = run_vesk(home.path(), bad.input, env);
        EXPECT_EQ(outcome.exit_code, 0u);
        EXPECT_EQ(outcome.out, "");
        std::string err = bad.err;
        if (const auto at = err.find("<home>"); at != std::string::npos)
            err.replace(at, 6, shown(home.path().wstring()));
        EXPECT_EQ(outcome.err, err);
        EXPECT_EQ(entries(home.path()), std::vector<std::wstring>{});
    }
}

TEST(VeskOnWindows, BuiltInVersionWhenNoOverride) {
    for (const auto& override_version :
         {std::optional<std::wstring>{}, std::optional<std::wstring>{L""}}) {
        SCOPED_TRACE(override_version ? "override empty" : "override unset");
        TemporaryDir home;
        const Outcome outcome =
            run_vesk(home.path(), FIRST_PAYLOAD, {{L"KVR_OVERRIDE_PKG_VERSION", override_version}});
        const auto sentinel = read_file(home.path() / SENTINEL);
        ASSERT_TRUE(sentinel);
        const std::string prefix = R"({"version":")";
        ASSERT_EQ(sentinel->rfind(prefix, 0), 0u) << *sentinel;
        const std::string built_in =
            sentinel->substr(prefix.size(), sentinel->size() - prefix.size() - 2);
        EXPECT_FALSE(built_in.empty());
        EXPECT_NE(built_in, "9.9.9");
        EXPECT_EQ(outcome.out, primer_envelope(built_in));
    }
}

// Sentinels that hold no record of ours count as never primed and are
// replaced; a reader without bound would take one over 64 KiB whole.
TEST(VeskOnWindows, OddSentinelsCountAsNoRecord) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"record followed by a NUL byte", std::string(R"({"version":"9.9.9"})") + '\0'},
        {"record longer than 64 KiB", R"({"version":"9.9.9"})" + std::string(64 * 1024, ' ')},
    };
    for (const auto& [name, sentinel] : cases) {
        SCOPED_TRACE(name);
        TemporaryDir home;
        write_file(home.path() / SENTINEL, sentinel);
        const Outcome outcome = run_vesk(home.path(), FIRST_PAYLOAD);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.out, primer_envelope());
        EXPECT_EQ(read_file(home.path() / SENTINEL), R"({"version":"9.9.9"})");
        EXPECT_EQ(run_vesk(home.path(), FIRST_PAYLOAD).out, "") << "the second call";
    }
}

// A long path in the reason is cut, so that the line stays short.
TEST(VeskOnWindows, LongReasonIsCutToOneBoundedLine) {
    TemporaryDir home;
    const std::wstring missing = home.path().wstring() + L"\\" + std::wstring(3000, L'x');
    const Outcome outcome = run_vesk(home.path(), FIRST_PAYLOAD, {{L"KVR_HOME", missing}});
    EXPECT_EQ(outcome.out, "");
    const std::string lead = "vesk: no primer: cannot write " + shown(missing).substr(0, 200);
    EXPECT_EQ(outcome.err.rfind(lead, 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.err.size(), std::string("vesk: no primer: ").size() + 1000 + 4)
        << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with("...\n")) << outcome.err;
}

TEST(VeskOnWindows, WrongCommandLineIsAUsageError) {
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{}, {"hook"}, {"hook-check", "x"}}) {
        TemporaryDir home;
        const Outcome outcome = run_vesk(home.path(), FIRST_PAYLOAD, {}, arguments);
        EXPECT_EQ(outcome.exit_code, 2u);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err,
                  "usage: vesk hook-check (reads the hook's JSON payload on standard input)\n");
    }
}

// A rename replaces the entry: a second link to the old record keeps it. A
// directory in the sentinel's place is never replaced, and the temporary
// file goes.
TEST(VeskOnWindows, ReplacesTheSentinelEntryAndNeverADirectory) {
    {
        TemporaryDir home;
        const std::string older = R"({"version":"1.2.3"})";
        write_file(home.path() / SENTINEL, older);
        fs::create_hard_link(home.path() / SENTINEL, home.path() / L"old-link");
        const Outcome outcome = run_vesk(home.path(), FIRST_PAYLOAD);
        EXPECT_EQ(outcome.out, primer_envelope());
        EXPECT_EQ(read_file(home.path() / SENTINEL), R"({"version":"9.9.9"})");
        EXPECT_EQ(read_file(home.path() / L"old-link"), older);
    }
    {
        TemporaryDir home;
        fs::create_directory(home.path() / SENTINEL);
        const Outcome outcome = run_vesk(home.path(), FIRST_PAYLOAD);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err,
                  "vesk: no primer: cannot write " + shown(home.path().wstring()) +
                      "\\\\last-seen-version.json: " + system_message(ERROR_ACCESS_DENIED) + "\n");
        EXPECT_EQ(entries(home.path()), sorted({SENTINEL, LOCK}));
        EXPECT_EQ(run_vesk(home.path(), FIRST_PAYLOAD).err, outcome.err) << "the second call";
    }
}

// The reader of standard output has gone: the usual line, exit 0, and the
// record stays (the call counted as the one that showed the primer).
TEST(VeskOnWindows, StandardOutputWithoutReaderIsTheUsualLine) {
    TemporaryDir home;
    const Outcome outcome = run_vesk(home.path(), FIRST_PAYLOAD, {}, {"hook-check"}, true);
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_EQ(outcome.err, "vesk: no primer: cannot write the primer to standard output: " +
                               std::string(std::strerror(EPIPE)) + "\n");
    EXPECT_EQ(read_file(home.path() / SENTINEL), R"({"version":"9.9.9"})");
    EXPECT_EQ(run_vesk(home.path(), FIRST_PAYLOAD).out, "");
}

// Parallel first calls on one home: all are started and wait on their
// standard input, then every payload is written at once. Exactly one shows
// the primer, on a first install and on an upgrade alike.
TEST(VeskOnWindows, ConcurrentFirstCallsShowThePrimerOnce) {
    constexpr int CALLERS = 16;
    constexpr int ROUNDS = 3;
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"first install", std::nullopt}, {"upgrade", R"({"version":"1.2.3"})"}};
    for (const auto& [name, sentinel_before] : cases) {
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(name) + ", round " + std::to_string(round));
            TemporaryDir home;
            TemporaryDir outputs;
            if (sentinel_before) write_file(home.path() / SENTINEL, *sentinel_before);
            std::vector<std::unique_ptr<Call>> calls;
            for (int index = 0; index < CALLERS; ++index) {
                calls.push_back(std::make_unique<Call>(
                    home.path(), outputs.path(), index, std::vector<EnvChange>{},
                    std::vector<std::string>{"hook-check"}, false));
            }
            for (auto& call : calls) call->release(FIRST_PAYLOAD);
            int shown = 0;
            for (int index = 0; index < CALLERS; ++index) {
                const Outcome outcome = calls[static_cast<std::size_t>(index)]->finish();
                EXPECT_EQ(outcome.exit_code, 0u) << "caller " << index;
                EXPECT_EQ(outcome.err, "") << "caller " << index;
                if (outcome.out == primer_envelope()) {
                    ++shown;
                } else {
                    EXPECT_EQ(outcome.out, "") << "caller " << index;
                }
            }
            EXPECT_EQ(shown, 1);
            EXPECT_EQ(read_file(home.path() / SENTINEL), R"({"version":"9.9.9"})");
            EXPECT_EQ(entries(home.path()), sorted({SENTINEL, LOCK}));
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
