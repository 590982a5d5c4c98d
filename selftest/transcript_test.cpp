// Transcripts of hook runs (PRIMER_HOOK_TRANSCRIPTS): what each one holds,
// that every failing scenario names its own, that nothing else in the run
// changes, and that a directory where none can be written ends the run at
// once with a complaint naming the variable.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "registry.hpp"
#include "support/build_guarantees.hpp"
#include "support/fake_hook.hpp"
#include "support/golden.hpp"
#include "support/hook_scripts.hpp"
#include "support/notice_capture.hpp"
#include "support/private_dir.hpp"
#include "support/scoped_variable.hpp"
#include "support/suite_child.hpp"
#include "support/text_assertions.hpp"
#include "support/text_scan.hpp"
#include "support/unprivileged.hpp"
#include "transcript.hpp"

namespace {

namespace fs = std::filesystem;
using selftest::contains;
using selftest::FakeHook;
using selftest::PrivateDir;
using selftest::SuiteResult;
using selftest::SuiteRun;

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

TEST(TerminalSafe, EscapesWhatATerminalWouldMangleAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text, tab, line feed and backslash", "a\tb\nc\\d", "a\tb\nc\\d"},
        {"escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"carriage return, NUL, bell and DEL", std::string("\r\0\a\x7f", 4),
         "\\x0d\\x00\\x07\\x7f"},
        {"bytes that are not UTF-8", "\xff\xfe", "\\xff\\xfe"},
        {"incomplete sequence before text", std::string("\xe2\x82") + "A", "\\xe2\\x82A"},
        {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"C1 control", std::string("\xc2\x85") + "x\xc2\x9b", "\\u{85}x\\u{9b}"},
        {"bidirectional controls", std::string("a\xe2\x80\xae") + "b\xe2\x81\xa6" + "c\xd8\x9c",
         "a\\u{202e}b\\u{2066}c\\u{61c}"},
        {"other characters stay", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(primer::terminal_safe(c.bytes), c.shown);
    }
}

// Every character a terminal draws as nothing, or that reorders the text
// around it, is escaped between two letters; the visible neighbours of the
// same blocks stay as they are.
TEST(TerminalSafe, EscapesEveryInvisibleOrReorderingCharacter) {
    const auto utf8 = [](char32_t c) {
        std::string bytes;
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes += static_cast<char>(0xC0 | (c >> 6));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes += static_cast<char>(0xE0 | (c >> 12));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (c >> 18));
            bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        }
        return bytes;
    };
    struct Range {
        const char* what;
        char32_t first, last;
    };
    const Range escaped[] = {
        {"soft hyphen", 0x00AD, 0x00AD},
        {"combining grapheme joiner", 0x034F, 0x034F},
        {"Arabic letter mark", 0x061C, 0x061C},
        {"Hangul fillers", 0x115F, 0x1160},
        {"Khmer invisible vowels", 0x17B4, 0x17B5},
        {"Mongolian selectors and vowel separator", 0x180B, 0x180F},
        {"zero-width space, joiners and marks", 0x200B, 0x200F},
        {"line and paragraph separators", 0x2028, 0x2029},
        {"embeddings and overrides", 0x202A, 0x202E},
        {"word joiner and invisible operators", 0x2060, 0x2064},
        {"isolates and deprecated format characters", 0x2066, 0x206F},
        {"Hangul filler", 0x3164, 0x3164},
        {"byte order mark", 0xFEFF, 0xFEFF},
        {"halfwidth Hangul filler", 0xFFA0, 0xFFA0},
        {"interlinear annotation", 0xFFF9, 0xFFFB},
        {"Egyptian format controls", 0x13430, 0x1343F},
        {"shorthand format controls", 0x1BCA0, 0x1BCA3},
        {"musical format controls", 0x1D173, 0x1D17A},
        {"tags", 0xE0000, 0xE007F},
    };
    for (const Range& range : escaped) {
        SCOPED_TRACE(range.what);
        for (char32_t c = range.first; c <= range.last; ++c) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
            EXPECT_EQ(primer::terminal_safe("a" + utf8(c) + "b"),
                      "a\\u{" + std::string(hex) + "}b");
        }
    }
    const char32_t shown[] = {
        0x00A0, 0x00AC, 0x00AE, 0x0600, 0x200A,  0x2010, 0x2027, 0x202F, 0x2065 /* unassigned */,
        0x2070, 0x3000, 0xFEFE, 0xFFFC, 0x1F600, 0xE0080};
    for (const char32_t c : shown) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_EQ(primer::terminal_safe("a" + utf8(c) + "b"), "a" + utf8(c) + "b");
    }
}

// A variation selector stays where it selects the form of the character
// before it (how emoji are written); alone, after another selector or after
// something escaped or white it shows nothing, and a run of them hides bytes.
TEST(TerminalSafe, AVariationSelectorStaysOnlyAfterACharacterShownAsItself) {
    const std::string heart = "\xe2\x9d\xa4";     // U+2764
    const std::string vs16 = "\xef\xb8\x8f";      // U+FE0F
    const std::string vs15 = "\xef\xb8\x8e";      // U+FE0E
    const std::string vs17 = "\xf3\xa0\x84\x80";  // U+E0100
    struct Case {
        const char* name;
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"emoji presentation", heart + vs16, heart + vs16},
        {"text presentation", "#" + vs15, "#" + vs15},
        {"ideographic selector", "\xe8\xbe\xbb" + vs17, "\xe8\xbe\xbb" + vs17},
        {"at the start", vs16 + "a", "\\u{fe0f}a"},
        {"a run after a letter", "a" + vs16 + vs15 + vs17, "a" + vs16 + "\\u{fe0e}\\u{e0100}"},
        {"after an escaped character", "\x01" + vs16, "\\x01\\u{fe0f}"},
        {"after a byte that is not UTF-8", "a\xb2" + vs16, "a\\xb2\\u{fe0f}"},
        {"after an invisible character", "\xe2\x80\x8b" + vs16, "\\u{200b}\\u{fe0f}"},
        {"after a line feed", "a\n" + vs16, "a\n\\u{fe0f}"},
        {"after a tab", "\t" + vs16, "\t\\u{fe0f}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(primer::terminal_safe(c.bytes), c.shown);
    }
}

// The part of a transcript that shows a stream: at most 1 MiB as written,
// however much escaping and line prefixes make of each byte, then one line
// counting the bytes not shown, those the capture did not keep included.
TEST(TranscriptText, EachStreamShowsAtMostOneMebibyteThenCountsTheRest) {
    constexpr std::size_t MIB = std::size_t{1} << 20;
    struct Case {
        const char* name;
        std::string kept;
        std::uint64_t not_kept;
        std::size_t shown_lines;  // "  | " lines
        std::string last_line;    // the block's last line
    };
    std::string zero_width;
    for (int i = 0; i < 600000; ++i) zero_width += "\xe2\x80\x8b";
    const Case cases[] = {
        // A line feed becomes "  | " and a line feed: five bytes each.
        {"line feeds", std::string(3 * MIB, '\n'), 5, 209715, "  (2936018 more bytes not shown)"},
        // A control byte becomes four: 262142 of them fill one line.
        {"control bytes on one line", std::string(2 * MIB, '\x01'), 0, 1,
         "  (1835010 more bytes not shown)"},
        // Three bytes become eight.
        {"zero-width spaces", zero_width, 0, 1, "  (1406787 more bytes not shown)"},
        {"what fits, with nothing left out", "ok\n", 0, 1, "  | ok"},
        {"what fits, the capture having kept less", "ok\n", 7, 1, "  (7 more bytes not shown)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        primer::HookRunRecord run;
        run.home = "/nonexistent/primer-home";
        run.program = "/bin/sh";
        run.ending = "exit code 0";
        run.stdout_bytes = c.kept;
        run.stdout_not_kept = c.not_kept;
        const std::string text = primer::transcript_text(run, "s", 1, "/");
        const std::string head =
            "\nstandard output (" + std::to_string(c.kept.size() + c.not_kept) + " bytes):\n";
        const auto start = text.find(head);
        ASSERT_NE(start, std::string::npos) << text.substr(0, 2000);
        const auto end = text.find("\n\nstandard error (0 bytes):\n  (nothing)\n", start);
        ASSERT_NE(end, std::string::npos);
        const std::string block = text.substr(start + head.size(), end + 1 - start - head.size());
        const auto last = block.rfind('\n', block.size() - 2);
        const std::string body = block.substr(0, last == std::string::npos ? 0 : last + 1);
        EXPECT_LE(body.size(), MIB);
        EXPECT_EQ(block.substr(last == std::string::npos ? 0 : last + 1), c.last_line + "\n");
        std::size_t lines = 0;
        for (auto at = block.find("  | "); at != std::string::npos; at = block.find("\n  | ", at)) {
            ++lines;
            ++at;
        }
        EXPECT_EQ(lines, c.shown_lines);
        EXPECT_LE(text.size(), MIB + 4096);
    }
}

// Around the streams, a transcript says whether the hook ran isolated and
// what the sweep for its descendants gave up on, if anything.
TEST(TranscriptText, IsolationAndWhatTheSweepLeftReadAsTheirGoldenText) {
    primer::HookRunRecord run;
    run.home = "/nonexistent/primer-home";
    run.program = "/bin/sh";
    run.arguments = {"hook-check"};
    run.payload = "{}";
    run.ending = "exit code 0";
    run.took = std::chrono::milliseconds(1234);
    run.stdout_bytes = "out\n";
    run.stdout_not_kept = 3;
    run.stderr_bytes =
        "\xe2\x80\xae"
        "err";
    run.isolated = true;
    run.sweep_left = "pid 4242 (daemon\x1b)";
    selftest::expect_golden("transcript/isolated_sweep_gave_up.txt",
                            primer::transcript_text(run, "some_scenario", 2, "/work"));
}

TEST(TranscriptFileName, IsOneSafeNamePerScenarioAndCall) {
    struct Case {
        std::string scenario;
        unsigned call;
        std::string name;
    };
    const Case cases[] = {
        {"second_invocation_does_not_re_prompt", 2, "second_invocation_does_not_re_prompt.2.txt"},
        {"a/../b c", 1, "a_.._b_c.1.txt"},
        {"..", 1, "_...1.txt"},
        {"", 3, "_.3.txt"},
        {"<unnamed>", 1, "_unnamed_.1.txt"},
        {"caf\xc3\xa9\n", 1, "caf___.1.txt"},
        {std::string(300, 'x'), 12, std::string(200, 'x') + ".12.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        EXPECT_EQ(primer::transcript_file_name(c.scenario, c.call), c.name);
    }
}

// ---------------------------------------------------------------- in the suite

// A hook that fails every scenario: exit code 3, after a line on each stream.
constexpr std::string_view FAILING_HOOK =
    "cat >/dev/null\nprintf 'tried\\n'\nprintf 'broke \\033[1m\\377\\n' >&2\nexit 3";

class Transcripts : public ::testing::Test {
protected:
    PrivateDir tmpdir_{"transcripttmp"};
    PrivateDir transcripts_{"transcripts"};

    SuiteResult run(std::vector<std::string> args, EnvChanges env) {
        env.insert(env.begin(), {{"TMPDIR", tmpdir_.path().string()},
                                 {"TESTRUN_THREADS", std::nullopt},
                                 {"TESTRUN_NOCAPTURE", std::nullopt},
                                 {"TESTRUN_BACKTRACE", std::nullopt},
                                 {"PRIMER_HOOK_RUNNER", std::nullopt},
                                 {"PRIMER_HOOK_TIMEOUT", std::nullopt}});
        SuiteRun suite{.args = std::move(args), .env = std::move(env)};
        suite.watchdog = std::chrono::seconds(120);
        const SuiteResult result = selftest::run_suite(suite);
        EXPECT_TRUE(selftest::none_left(selftest::leftover_homes(tmpdir_.path())));
        return result;
    }

    EnvChanges with_transcripts() const {
        return {{"PRIMER_HOOK_TRANSCRIPTS", transcripts_.path().string()}};
    }

    // The one directory the run made in the transcripts directory.
    fs::path run_directory() const {
        std::vector<fs::path> made;
        for (const auto& entry : fs::directory_iterator(transcripts_.path()))
            made.push_back(entry.path());
        EXPECT_EQ(made.size(), 1u);
        return made.empty() ? fs::path() : made.front();
    }
};

// The "hook transcript: PATH" lines of one scenario's section of the report.
std::vector<std::string> named_transcripts(const std::string& out, std::string_view scenario) {
    const std::string heading = "---- " + std::string(scenario) + " stdout ----\n";
    const auto section = out.find(heading);
    if (section == std::string::npos) return {};
    const auto end = out.find("\n---- ", section + heading.size());
    const std::string text =
        out.substr(section, end == std::string::npos ? std::string::npos : end - section);
    std::vector<std::string> paths;
    constexpr std::string_view LEAD = "\nhook transcript: ";
    for (auto at = text.find(LEAD); at != std::string::npos; at = text.find(LEAD, at + 1)) {
        const auto start = at + LEAD.size();
        paths.push_back(text.substr(start, text.find('\n', start) - start));
    }
    return paths;
}

// Each failing scenario's output names the transcript of each hook run it
// made, and each transcript says what was started, with what, and how it
// ended: the author reads the cause there, whatever the failure text shows.
TEST_F(Transcripts, EveryFailingScenarioNamesATranscriptOfEachHookRun) {
    FakeHook hook(FAILING_HOOK);
    const SuiteResult result = run({"--test-threads", "3"}, with_transcripts());
    ASSERT_EQ(result.describe(), "exit 101") << result.err;
    EXPECT_EQ(result.err, "");
    const fs::path directory = run_directory();
    std::size_t files = 0;
    for (const testrun::TestDescriptor& entry : primer::SCENARIO_REGISTRY) {
        SCOPED_TRACE(entry.name);
        // Every scenario stops at its first failing hook run.
        const std::vector<std::string> named = named_transcripts(result.out, entry.name);
        ASSERT_EQ(
            named,
            std::vector<std::string>{(directory / (std::string(entry.name) + ".1.txt")).string()})
            << result.out;
        const std::string text = selftest::read_file(named.front());
        EXPECT_TRUE(selftest::starts_with(text, "hook run 1 of scenario " +
                                                    std::string(entry.name) +
                                                    "\n\n"
                                                    "program: " +
                                                    hook.path().string() +
                                                    "\n"
                                                    "arguments: \"hook-check\"\n"));
        EXPECT_TRUE(contains(text, "\nstandard input ("));
        EXPECT_TRUE(contains(text, "\nended: exit code 3, after "));
        EXPECT_TRUE(contains(text, "\nstandard output (6 bytes):\n  | tried\n"));
        EXPECT_TRUE(contains(text, "\nstandard error (12 bytes):\n  | broke \\x1b[1m\\xff\n"));
        ++files;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(files));
}

// Transcripts change nothing else: the report is the same, less the lines
// that name them, and standard error stays as it was.
TEST_F(Transcripts, TheReportChangesOnlyByTheLinesThatNameThem) {
    FakeHook hook(FAILING_HOOK);
    const std::vector<std::string> args = {"--test-threads", "1",
                                           "primer_body_contains_verbatim_blurb",
                                           "second_invocation_does_not_re_prompt"};
    const SuiteResult plain = run(args, {{"PRIMER_HOOK_TRANSCRIPTS", std::nullopt}});
    const SuiteResult recorded = run(args, with_transcripts());
    const auto normalised = [](const std::string& out) {
        return selftest::replace_shape(selftest::normalise_finish_time(out), "' \\(\\d+\\) failed",
                                       "' (ID) failed");
    };
    const std::string without_names =
        selftest::replace_shape(recorded.out, "hook transcript: [^\n]+\n", "");
    EXPECT_NE(without_names, recorded.out);
    EXPECT_EQ(normalised(without_names), normalised(plain.out));
    EXPECT_EQ(recorded.err, plain.err);
    EXPECT_EQ(recorded.describe(), plain.describe());
}

// The whole transcript of a hook run that shows the primer, through a runner
// prefix: the runner as the program, the hook among its arguments, the
// payload, both streams, the home's entries and the sentinel.
TEST_F(Transcripts, ATranscriptReadsAsItsGoldenText) {
    FakeHook hook(selftest::recording_hook(selftest::well_behaved_body()) +
                  "\nmkdir -p \"$KVR_HOME/notes\"\nprintf 'x' > \"$KVR_HOME/notes/a\"\n"
                  "ln -s /nowhere \"$KVR_HOME/link\"\nprintf 'done\\n' >&2");
    const SuiteResult result = run(
        {"--exact", "first_install_emits_primer_and_writes_sentinel"},
        {{"PRIMER_HOOK_TRANSCRIPTS", transcripts_.path().string()}, {"PRIMER_HOOK_RUNNER", "env"}});
    ASSERT_EQ(result.describe(), "exit 0") << result.out << result.err;
    std::string text = selftest::read_file(run_directory() /
                                           "first_install_emits_primer_and_writes_sentinel.1.txt");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const auto replace_all = [&text](const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    };
    replace_all(hook.path().string(), "HOOK");
    replace_all(tmpdir_.path().string(), "TMPDIR");
    replace_all(std::string(cwd), "CWD");
    text = selftest::replace_shape(text, "\\.tmp[A-Za-z0-9]{6}", ".tmpXXXXXX");
    text = selftest::replace_shape(text, "after \\d+\\.\\d{3}s", "after S.SSSs");
    text = selftest::replace_shape(text, "program: /[^\n]*/env\n", "program: ENV\n");
    selftest::expect_golden("transcript/first_install_through_a_runner.txt", text);
}

// The runs that go wrong have transcripts too: a runner that cannot be
// started, and a hook that removes the transcripts' directory (the scenario
// is judged as ever, and its output says the transcript could not be written).
TEST_F(Transcripts, RunsThatGoWrongAreRecordedOrSaidToBeMissing) {
    {
        FakeHook hook("exit 0");
        const SuiteResult result = run({"--exact", "sentinel_present_no_emit"},
                                       {{"PRIMER_HOOK_TRANSCRIPTS", transcripts_.path().string()},
                                        {"PRIMER_HOOK_RUNNER", "primer-no-such-runner -q"}});
        ASSERT_EQ(result.describe(), "exit 101") << result.err;
        const std::string text =
            selftest::read_file(run_directory() / "sentinel_present_no_emit.1.txt");
        EXPECT_TRUE(selftest::starts_with(text,
                                          "hook run 1 of scenario sentinel_present_no_emit\n\n"
                                          "program: primer-no-such-runner (not found on PATH)\n"
                                          "  (given as \"primer-no-such-runner\")\n"
                                          "arguments: \"-q\" \"" +
                                              hook.path().string() + "\" \"hook-check\"\n"));
        EXPECT_TRUE(contains(text,
                             "\nended: not started, or not waited for: Os { code: 2, kind: "
                             "NotFound, message: \"No such file or directory\" }, after "));
        EXPECT_TRUE(contains(text, "\nstandard output (0 bytes):\n  (nothing)\n"));
        fs::remove_all(run_directory());
    }
    FakeHook hook("rm -rf \"$PRIMER_HOOK_TRANSCRIPTS\"/run-*\nexit 0");
    const SuiteResult result =
        run({"--show-output", "--exact", "sentinel_present_no_emit"}, with_transcripts());
    ASSERT_EQ(result.describe(), "exit 0") << result.err;
    EXPECT_TRUE(selftest::contains_shape(
        result.out, "\nhook transcript: cannot write \"" + transcripts_.path().string() +
                        "/run-\\d{8}T\\d{6}Z-\\d+/sentinel_present_no_emit.1.txt\": Os \\{ code: "
                        "2, kind: NotFound, message: \"No such file or directory\" \\}\n"))
        << result.out;
}

// A DIR where no transcript can be written ends the run before the report
// prints anything, with a notice naming the variable; nothing waits on what
// DIR is (a FIFO nobody writes to included). Listing and help run as ever.
TEST_F(Transcripts, ADirectoryThatCannotBeUsedEndsTheRunWithAComplaint) {
    const fs::path file = tmpdir_.path() / "plain-file";
    std::ofstream(file) << "x";
    const fs::path fifo = tmpdir_.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string value;
        std::string complaint;
    };
    const std::string not_a_directory =
        R"(Os { code: 20, kind: NotADirectory, message: "Not a directory" })";
    const std::vector<Case> cases = {
        {file.string(), "PRIMER_HOOK_TRANSCRIPTS: no transcript can be written in \"" +
                            file.string() + "\": cannot open directory \"" + file.string() +
                            "\": " + not_a_directory},
        {fifo.string(), "PRIMER_HOOK_TRANSCRIPTS: no transcript can be written in \"" +
                            fifo.string() + "\": cannot open directory \"" + fifo.string() +
                            "\": " + not_a_directory},
        {(file / "below").string(), "PRIMER_HOOK_TRANSCRIPTS: no transcript can be written in \"" +
                                        (file / "below").string() + "\": cannot open directory \"" +
                                        (file / "below").string() + "\": " + not_a_directory},
        {"",
         "PRIMER_HOOK_TRANSCRIPTS is set but empty; set it to the directory the hook's transcripts "
         "go to"},
    };
    FakeHook hook("exit 0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const SuiteResult result = run({}, {{"PRIMER_HOOK_TRANSCRIPTS", c.value}});
        ASSERT_EQ(result.describe(), "exit 101") << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(selftest::matches_shape(
            result.err, "\nthread 'main' \\(\\d+\\) failed at [^\n]+\n[^\n]+\nnote: [^\n]+\n"))
            << result.err;
        EXPECT_TRUE(contains(result.err, "\n" + c.complaint + "\n"));
        for (const std::vector<std::string>& other :
             {std::vector<std::string>{"--list"}, {"--help"}}) {
            EXPECT_EQ(run(other, {{"PRIMER_HOOK_TRANSCRIPTS", c.value}}).describe(), "exit 0");
        }
    }
    EXPECT_EQ(selftest::read_file(file), "x");
}

// A missing DIR is made (mode 0700), as is the run's directory in it
// (mode 0700); a DIR whose parent is missing is not, nor is the parent.
TEST_F(Transcripts, AMissingDirectoryIsMadeButNotItsParents) {
    FakeHook hook("exit 0");
    const fs::path dir = transcripts_.path() / "new";
    const SuiteResult result =
        run({"--exact", "sentinel_present_no_emit"}, {{"PRIMER_HOOK_TRANSCRIPTS", dir.string()}});
    ASSERT_EQ(result.describe(), "exit 0") << result.err;
    std::vector<fs::path> runs;
    for (const auto& entry : fs::directory_iterator(dir)) runs.push_back(entry.path());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(fs::exists(runs.front() / "sentinel_present_no_emit.1.txt"));
    for (const fs::path& made : {dir, runs.front()}) {
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
    }

    const fs::path deeper = transcripts_.path() / "missing" / "deeper";
    const SuiteResult refused = run({"--exact", "sentinel_present_no_emit"},
                                    {{"PRIMER_HOOK_TRANSCRIPTS", deeper.string()}});
    ASSERT_EQ(refused.describe(), "exit 101") << refused.err;
    EXPECT_TRUE(contains(refused.err,
                         "\nPRIMER_HOOK_TRANSCRIPTS: no transcript can be written in \"" +
                             deeper.string() + "\": cannot create directory \"" + deeper.string() +
                             "\": Os { code: 2, kind: NotFound, message: \"No such "
                             "file or directory\" }\n"))
        << refused.err;
    EXPECT_FALSE(fs::exists(transcripts_.path() / "missing"));
}

// The home's listing is read afresh on every call: the stand-in's second
// call lists the sentinel its first call wrote, as the first call's does.
TEST_F(Transcripts, TheHomeIsListedAsItIsAfterEveryCall) {
    const selftest::ScopedVariable hook("PRIMER_BIN_vesk", PRIMER_VESK_EXE);
    const SuiteResult result =
        run({"--exact", "second_invocation_does_not_re_prompt"}, with_transcripts());
    ASSERT_EQ(result.describe(), "exit 0") << result.out << result.err;
    const fs::path directory = run_directory();
    for (const char* name : {"second_invocation_does_not_re_prompt.1.txt",
                             "second_invocation_does_not_re_prompt.2.txt"}) {
        SCOPED_TRACE(name);
        const std::string text = selftest::read_file(directory / name);
        EXPECT_TRUE(selftest::contains_shape(text,
                                             "\nhome afterwards, [^\n]+:\n"
                                             "  last-seen-version.json  file, 19 bytes\n"
                                             "\nsentinel last-seen-version.json \\(19 bytes\\):\n"))
            << text;
    }
}

// The transcript says whether the hook ran in a PID namespace of its own,
// and that the sweep for what it left running was done.
TEST_F(Transcripts, TheTranscriptSaysWhetherTheHookRanIsolated) {
    FakeHook hook("cat >/dev/null\nexit 0");
    struct Case {
        std::optional<std::string> isolation;
        std::string line;
    };
    const Case cases[] = {
        {std::nullopt, "\nisolation: none (PRIMER_HOOK_ISOLATION unset or empty)\n"},
        {"", "\nisolation: none (PRIMER_HOOK_ISOLATION unset or empty)\n"},
        {"pid", "\nisolation: a PID namespace of its own (PRIMER_HOOK_ISOLATION=pid)\n"},
    };
    for (const Case& c : cases) {
        // Refused in the portable build (FaultInjection tests its text).
        if (c.isolation == "pid" && !selftest::guarantees().pid_namespaces) continue;
        SCOPED_TRACE(c.isolation.value_or("(unset)"));
        EnvChanges env = with_transcripts();
        env.emplace_back("PRIMER_HOOK_ISOLATION", c.isolation);
        const SuiteResult result = run({"--exact", "sentinel_present_no_emit"}, env);
        ASSERT_EQ(result.describe(), "exit 0") << result.err;
        const fs::path directory = run_directory();
        const std::string text = selftest::read_file(directory / "sentinel_present_no_emit.1.txt");
        EXPECT_TRUE(contains(text, c.line)) << text;
        EXPECT_TRUE(contains(text, "\nsweep for what it left running: done\n")) << text;
        fs::remove_all(directory);
    }
}

// A hook that floods both streams with what escaping enlarges most (line
// feeds, control bytes) leaves a transcript of each stream's bound and a
// page, and says how much it did not show, counting past what the capture
// kept.
TEST_F(Transcripts, AFloodLeavesATranscriptOfTheBoundAndAPage) {
    constexpr std::uint64_t FLOOD = (std::uint64_t{17} << 20) + 1;
    FakeHook hook(
        "cat >/dev/null\n"
        "head -c " +
        std::to_string(FLOOD) +
        " /dev/zero | tr '\\0' '\\001' >&2 &\n"
        "head -c " +
        std::to_string(FLOOD) + " /dev/zero | tr '\\0' '\\n'\nwait");
    const SuiteResult result = run({"--exact", "sentinel_present_no_emit"}, with_transcripts());
    ASSERT_EQ(result.describe(), "exit 0") << result.err;
    const fs::path file = run_directory() / "sentinel_present_no_emit.1.txt";
    EXPECT_LE(fs::file_size(file), (std::uint64_t{2} << 20) + 4096);
    const std::string text = selftest::read_file(file);
    // 209715 lines of five bytes; 262142 escapes of four.
    EXPECT_TRUE(contains(text, "\nstandard output (" + std::to_string(FLOOD) + " bytes):\n  | \n"));
    EXPECT_TRUE(contains(text, "\n  | \n  (" + std::to_string(FLOOD - 209715) +
                                   " more bytes not shown)\n\nstandard error (" +
                                   std::to_string(FLOOD) + " bytes):\n  | \\x01\\x01"));
    EXPECT_TRUE(contains(text, "\\x01\n  (" + std::to_string(FLOOD - 262142) +
                                   " more bytes not shown)\n\nhome afterwards, "));
}

// A directory of root's in /tmp that others may pass through and read but not
// write in, removed with its contents at the end: our TMPDIR may be private,
// and nobody must reach what a test puts here.
struct OpenTemporaryDirectory {
    fs::path path;
    explicit OpenTemporaryDirectory(const std::string& prefix) {
        std::string name = "/tmp/" + prefix + ".XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path = name;
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    OpenTemporaryDirectory(const OpenTemporaryDirectory&) = delete;
    OpenTemporaryDirectory& operator=(const OpenTemporaryDirectory&) = delete;
    ~OpenTemporaryDirectory() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// What open_hook_transcripts says with PRIMER_HOOK_TRANSCRIPTS=`value`, in a
// forked child of ours (it opens once per process): its notice, or
// "(no notice)".
std::string transcripts_notice_in_child(const std::string& value) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::setenv("PRIMER_HOOK_TRANSCRIPTS", value.c_str(), 1);
        const std::string text =
            selftest::failure_message_of(primer::open_hook_transcripts).value_or("(no notice)");
        const bool written =
            ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[1024];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        message.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(child failed)";
    return message;
}

// Links another user planted in a shared sticky directory do not steer a
// suite run by root: DIR, or a component on the way to it (a link's own
// target included), that is such a link is refused with a notice naming the
// variable, and nothing is made where it points. A link of the suite's own
// user, or of the sticky directory's owner, is followed, as the kernel's
// protected-symlink rule would.
TEST(TranscriptLinks, AnotherUsersLinkInASharedStickyDirectoryIsNotFollowed) {
    const OpenTemporaryDirectory world("primer-links");
    const fs::path& base = world.path;
    const auto sticky_directory = [](const fs::path& path) {
        fs::create_directory(path);
        fs::permissions(path, fs::perms::all | fs::perms::sticky_bit);
    };
    sticky_directory(base / "shared");
    sticky_directory(base / "nobodys");
    selftest::give_to_nobody(base / "nobodys");
    fs::create_directory(base / "target");
    fs::create_symlink("../target", base / "shared" / "ours");
    fs::create_symlink("theirs", base / "shared" / "ours-to-theirs");
    fs::create_symlink("loop-b", base / "loop-a");
    fs::create_symlink("loop-a/sub", base / "loop-b");
    const int planted = selftest::run_as_nobody([&] {
        const std::pair<const char*, fs::path> links[] = {
            {"../target", base / "shared" / "theirs"},
            {"../made-by-link", base / "shared" / "theirs-missing"},
            {"../target", base / "nobodys" / "theirs"},
        };
        for (const auto& [target, link] : links) {
            if (::symlink(target, link.c_str()) != 0) return 3;
        }
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(planted) && WEXITSTATUS(planted) == 0) << "wait status " << planted;

    const std::string nobody = std::to_string(selftest::nobody_ids().uid);
    const auto refusal = [&](const fs::path& dir, const fs::path& link) {
        return "PRIMER_HOOK_TRANSCRIPTS: no transcript can be written in \"" + dir.string() +
               "\": \"" + link.string() + "\" is a link of another user (uid " + nobody +
               ") in the world-writable sticky directory \"" + link.parent_path().string() +
               "\"; it is not followed";
    };
    struct Case {
        const char* name;
        fs::path dir;
        std::string notice;  // "(no notice)": accepted, and a run directory made in target
    };
    const Case cases[] = {
        {"another user's link as DIR", base / "shared" / "theirs",
         refusal(base / "shared" / "theirs", base / "shared" / "theirs")},
        {"another user's link on the way to DIR", base / "shared" / "theirs" / "sub",
         refusal(base / "shared" / "theirs" / "sub", base / "shared" / "theirs")},
        {"another user's link to where nothing is yet", base / "shared" / "theirs-missing",
         refusal(base / "shared" / "theirs-missing", base / "shared" / "theirs-missing")},
        {"our link leading to another user's", base / "shared" / "ours-to-theirs",
         refusal(base / "shared" / "ours-to-theirs", base / "shared" / "theirs")},
        {"a loop of our own links", base / "loop-a",
         "PRIMER_HOOK_TRANSCRIPTS: no transcript can be written in \"" +
             (base / "loop-a").string() + "\": cannot open directory \"" +
             (base / "loop-a").string() +
             "\": Os { code: 40, kind: FilesystemLoop, message: \"Too many levels of "
             "symbolic links\" }"},
        {"our own link", base / "shared" / "ours", "(no notice)"},
        {"a link of the sticky directory's owner", base / "nobodys" / "theirs", "(no notice)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transcripts_notice_in_child(c.dir.string()), c.notice);
        std::vector<fs::path> made;
        for (const auto& entry : fs::directory_iterator(base / "target")) {
            made.push_back(entry.path());
        }
        EXPECT_FALSE(fs::exists(base / "made-by-link"));
        if (c.notice != "(no notice)") {
            EXPECT_TRUE(made.empty());
            continue;
        }
        ASSERT_EQ(made.size(), 1u);
        EXPECT_TRUE(
            selftest::matches_shape(made.front().filename().string(), "run-\\d{8}T\\d{6}Z-\\d+"));
        fs::remove_all(made.front());
    }
}

// A directory the user may read but not write in is refused the same way.
// Our tests run as root, whom no permission stops: the check runs in a child
// that is nobody.
TEST(TranscriptPermissions, ADirectoryNobodyMayWriteInIsRefused) {
    const OpenTemporaryDirectory dir("primer-transcripts");
    const selftest::NobodysAnswer answer = selftest::ask_as_nobody([&] {
        ::setenv("PRIMER_HOOK_TRANSCRIPTS", dir.path.c_str(), 1);
        return selftest::failure_message_of(primer::open_hook_transcripts).value_or("(no notice)");
    });
    const int status = answer.wait_status;
    const std::string& message = answer.text;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(selftest::replace_shape(message, "run-\\d{8}T\\d{6}Z-\\d+", "run-TIME-PID"),
              "PRIMER_HOOK_TRANSCRIPTS: no transcript can be written in \"" + dir.path.string() +
                  "\": cannot create directory \"" + dir.path.string() +
                  "/run-TIME-PID\": Os { code: 13, kind: PermissionDenied, message: \"Permission "
                  "denied\" }");
}

}  // namespace
