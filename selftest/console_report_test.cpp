// The console reports, driven by hand-made results: every piece they print is
// compared as text, colour shown as markers where a colour terminal would
// switch colours.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "reports/console_text.hpp"
#include "reports/pretty_report.hpp"
#include "reports/report_output_internal.hpp"
#include "reports/terse_report.hpp"
#include "support/golden.hpp"
#include "support/text_scan.hpp"
#include "testrun/os_error.hpp"
#include "testrun/records.hpp"
#include "testrun/report_output.hpp"

namespace {

using namespace std::chrono_literals;
using testrun::TestDescriptor;
using Kind = testrun::TestOutcome::Kind;

// The names are in alphabetical order, so a test that wants arrival order and sorted order to
// differ has to play the entries out of turn. The array has static storage, so the pointers that
// the run state keeps to its entries stay valid for as long as a run lives.
constexpr std::array<TestDescriptor, 7> SUITE{{
    {.name = "alpha_one", .category = testrun::TestCategory::Integration},
    {.name = "bravo_two", .category = testrun::TestCategory::Integration},
    {.name = "charlie_three", .category = testrun::TestCategory::Integration},
    {.name = "delta_four", .category = testrun::TestCategory::Integration},
    {.name = "echo_five", .category = testrun::TestCategory::Integration},
    {.name = "foxtrot_six", .category = testrun::TestCategory::Integration},
    {.name = "golf_seven", .category = testrun::TestCategory::Integration},
}};

// A reference to the element itself, not a copy, so a loop over SUITE can recognise the entry by
// its address.
constexpr const TestDescriptor& SENTINEL_PRESENT = SUITE[4];

// What a failing scenario leaves in its capture: the notice and the hint.
constexpr std::string_view NOTICE_OUTPUT =
    "\nthread 'echo_five' (4242) failed at tests/suppression.cpp:57:5:\n"
    "assertion failed: read_sentinel_file(tmp.path()).is_none()\n"
    "note: run with `TESTRUN_BACKTRACE=1` environment variable to display a backtrace\n";

// A colour terminal that writes a readable marker for each colour change.
class MarkerOutput final : public testrun::ReportOutput {
public:
    // Keeps a reference only; the string must outlive this object.
    explicit MarkerOutput(std::string& into) : into_(into) {}
    void write(std::string_view bytes) override { into_.append(bytes); }
    void flush() override {}
    bool is_color_terminal() const override { return true; }
    bool set_foreground(unsigned colour) override {
        // The position in the table is the colour number, so 1 writes {red} and 2 writes {green}.
        // A number above 7 makes at() throw instead of reading past the end.
        static constexpr std::array<std::string_view, 8> NAMES{
            "black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"};
        into_ += "{";
        into_ += NAMES.at(colour);
        into_ += "}";
        return true;
    }
    bool reset_colour() override {
        into_ += "{reset}";
        return true;
    }

private:
    std::string& into_;
};

// Fails every write the way a full disk does.
class FullOutput final : public testrun::ReportOutput {
public:
    void write(std::string_view) override { throw testrun::OutputError(ENOSPC); }
    // Succeeds, so an error that a test sees must have come from a write.
    void flush() override {}
};

enum class Style { Pretty, Terse };

// Tests fill this with designated initialisers, which C++ requires in the order of declaration, so
// moving a field breaks the callers that name several. The defaults give a pretty report for
// several workers with neither colour nor run times.
struct ReportSetup {
    Style style = Style::Pretty;
    bool several_workers = true;
    bool use_colour = false;
    bool colour_terminal = false;  // markers for colour changes
    // Reaches the pretty report only; the terse report's constructor takes no timing, so with
    // Style::Terse the value is dropped.
    std::optional<testrun::TimingOptions> timing{};
};

// Plays the run driver's part: calls the report and counts results into the
// run state the way the driver does.
class ConsoleRun {
public:
    explicit ConsoleRun(const ReportSetup& setup = {}) {
        std::unique_ptr<testrun::ReportOutput> output;
        // What the terminal can do and what the user asked for are set separately, so a test can
        // pair a colour terminal with colour off and plain output with colour on. Both kinds of
        // output append to the same text.
        if (setup.colour_terminal) {
            output = std::make_unique<MarkerOutput>(text);
        } else {
            output = testrun::string_output(text);
        }
        if (setup.style == Style::Pretty) {
            report = std::make_unique<testrun::PrettyReport>(std::move(output), setup.use_colour,
                                                             setup.several_workers, setup.timing);
        } else {
            report = std::make_unique<testrun::TerseReport>(std::move(output), setup.use_colour,
                                                            setup.several_workers);
        }
    }

    void start(std::size_t total, std::size_t filtered_out = 0,
               std::optional<std::uint64_t> seed = std::nullopt) {
        // The totals go into the state before the header is announced. The total is whatever the
        // caller says and is not tied to the size of SUITE, so a run of 200 can replay one entry.
        state.total = total;
        state.filtered_out = filtered_out;
        report->on_run_start(total, seed);
    }

    // Plays one test from start to result and then files it in the list that fits its kind. The
    // state stores the address of the descriptor, so it must live until finish has run; the output
    // is copied.
    void result(const TestDescriptor& test, Kind kind, std::string output = {},
                std::optional<std::chrono::nanoseconds> run_time = std::nullopt,
                std::string note = {}) {
        report->on_test_start(test);
        const testrun::TestOutcome outcome{kind, note};
        // The state does not yet include this result: the counters below move afterwards, so the
        // report must not expect to find the current test in them.
        report->on_test_result(test, outcome, run_time, output, state);
        switch (kind) {
            case Kind::Passed:
                ++state.passed;
                state.successes.push_back({&test, output});
                break;
            case Kind::Failed:
                ++state.failed;
                state.failures.push_back({&test, output});
                break;
            case Kind::FailedWithMessage:
                ++state.failed;
                // The note is joined to the captured output in the stored entry: "hook ran\n" and
                // "test did not fail as expected" become "hook ran\nnote: test did not fail as
                // expected". The text gets no line break at its end.
                state.failures.push_back({&test, output + "note: " + note});
                break;
            case Kind::TimeLimitExceeded:
                ++state.failed;
                // Counts as failed like the other failures but goes into a list of its own, which
                // lets the report treat slow tests as a separate section.
                state.time_failures.push_back({&test, output});
                break;
            case Kind::Ignored:
                ++state.ignored;
                state.ignores.push_back({&test, output});
                break;
        }
    }

    // Hands the report the final state and returns its verdict, which the tests expect to be false
    // as soon as the failed counter is above 0. The default time of 1234 ms prints as 1.23s.
    bool finish(bool show_output = false, std::chrono::nanoseconds exec_time = 1234ms) {
        state.show_output = show_output;
        state.exec_time = exec_time;
        return report->on_run_finish(state);
    }

    // Must stay declared before report: members are destroyed in reverse order, so the report and
    // the output that refers to this string are gone before the string is.
    std::string text;
    testrun::RunState state;
    std::unique_ptr<testrun::ReportFormatter> report;
};

void expect_golden(const std::string& name, const std::string& actual) {
    // The finish time is normalised on the actual text only, so the golden files have to hold it
    // in the normalised form. Tests that check the time itself compare the text directly.
    selftest::expect_golden("console/" + name, selftest::normalise_finish_time(actual));
}

// ---- The samples of a whole run -------------------------------------------

TEST(ConsoleRunSamples, AllSevenPassPrettyWithSeveralWorkers) {
    ConsoleRun run;
    run.start(7);
    for (const TestDescriptor& test : SUITE) run.result(test, Kind::Passed);
    EXPECT_TRUE(run.finish());
    expect_golden("pretty_all_pass.txt", run.text);
}

TEST(ConsoleRunSamples, OneFailurePretty) {
    ConsoleRun run;
    run.start(7);
    for (const TestDescriptor& test : SUITE) {
        // Compares addresses, not names; this works because the loop and SENTINEL_PRESENT refer to
        // the same array element.
        if (&test == &SENTINEL_PRESENT) {
            run.result(test, Kind::Failed, std::string(NOTICE_OUTPUT));
        } else {
            // Passing tests get output here as well, and since finish is called without
            // show_output, none of it may turn up in the golden text.
            run.result(test, Kind::Passed, "ignored unless --show-output\n");
        }
    }
    EXPECT_FALSE(run.finish());
    expect_golden("pretty_one_failure.txt", run.text);
}

TEST(ConsoleRunSamples, OneFailureTerseArrivingThird) {
    ConsoleRun run({.style = Style::Terse});
    run.start(7);
    run.result(SUITE[0], Kind::Passed);
    run.result(SUITE[1], Kind::Passed);
    // The failure arrives after two passes, so it cuts into a progress line that already holds two
    // characters.
    run.result(SENTINEL_PRESENT, Kind::Failed, std::string(NOTICE_OUTPUT));
    // The remaining indexes with 4 left out, as that entry has already been played; the run still
    // adds up to seven results.
    for (std::size_t i : {2U, 3U, 5U, 6U}) run.result(SUITE[i], Kind::Passed);
    EXPECT_FALSE(run.finish());
    expect_golden("terse_one_failure.txt", run.text);
}

TEST(ConsoleRunSamples, AllSevenPassTerse) {
    ConsoleRun run({.style = Style::Terse});
    run.start(7);
    for (const TestDescriptor& test : SUITE) run.result(test, Kind::Passed);
    EXPECT_TRUE(run.finish());
    expect_golden("terse_all_pass.txt", run.text);
}

TEST(ConsoleRunSamples, TwoHundredPassTerse) {
    ConsoleRun run({.style = Style::Terse});
    run.start(200);
    // With 87 characters to a progress line, 200 passes make two full lines, 174 tests, and a rest
    // of 26. The same descriptor can serve each time, as a pass prints no name in the terse style.
    for (int i = 0; i < 200; ++i) run.result(SUITE[0], Kind::Passed);
    EXPECT_TRUE(run.finish());
    expect_golden("terse_200_pass.txt", run.text);
}

TEST(ConsoleRunSamples, NoTestSelectedInBothStyles) {
    constexpr std::string_view EXPECTED =
        "\nrunning 0 tests\n"
        "\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 7 filtered out; "
        "finished in 0.00s\n\n";
    for (Style style : {Style::Pretty, Style::Terse}) {
        ConsoleRun run({.style = style});
        // A total of 0 with seven filtered out is a run in which the filter matched nothing; it
        // still prints header and summary and counts as a success.
        run.start(0, 7);
        // 1 ms rounds down to 0.00s at two decimals.
        EXPECT_TRUE(run.finish(false, 1ms));
        EXPECT_EQ(run.text, EXPECTED);
    }
}

// ---- Pretty result lines --------------------------------------------------

TEST(PrettyResultLine, OneWorkerCompletesThePrefixWrittenAtStart) {
    constexpr TestDescriptor PLAIN{.name = "plain"};
    constexpr TestDescriptor SHOULD_FAIL{.name = "should",
                                         .expectation = testrun::FailureExpectation::expected()};
    constexpr TestDescriptor SHOULD_FAIL_WITH{
        .name = "should_with", .expectation = testrun::FailureExpectation::expected_with("boom")};
    constexpr TestDescriptor COMPILE_FAIL{.name = "cf", .compile_fail = true, .no_run = true};
    constexpr TestDescriptor NO_RUN{.name = "nr", .no_run = true};
    constexpr TestDescriptor IGNORED_EXPECTED{
        .name = "ig", .ignored = true, .expectation = testrun::FailureExpectation::expected()};
    constexpr TestDescriptor EXPECTED_AND_COMPILE_FAIL{
        .name = "both",
        .expectation = testrun::FailureExpectation::expected(),
        .compile_fail = true};
    struct Case {
        const TestDescriptor* test;
        Kind kind;
        std::string_view printed;
    };
    // The rows with several properties fix their order of precedence. An ignored test shows no
    // suffix even if a failure is expected, "should fail" wins over "compile fail", and "compile
    // fail" wins over the plain "compile" of a test that is not run.
    const std::array<Case, 7> cases{{
        {&PLAIN, Kind::Passed, "test plain ... ok\n"},
        {&SHOULD_FAIL, Kind::Passed, "test should - should fail ... ok\n"},
        {&SHOULD_FAIL_WITH, Kind::Passed, "test should_with - should fail ... ok\n"},
        {&COMPILE_FAIL, Kind::Passed, "test cf - compile fail ... ok\n"},
        {&NO_RUN, Kind::Passed, "test nr - compile ... ok\n"},
        {&IGNORED_EXPECTED, Kind::Ignored, "test ig ... ignored\n"},
        {&EXPECTED_AND_COMPILE_FAIL, Kind::Failed, "test both - should fail ... FAILED\n"},
    }};
    for (const Case& c : cases) {
        for (bool several_workers : {false, true}) {
            ConsoleRun run({.several_workers = several_workers});
            // Calls the report directly instead of using ConsoleRun::result, so that the text can
            // be checked between the start and the result.
            run.report->on_test_start(*c.test);
            // With one worker the start writes the line up to and including "... ", which is 15
            // characters for "test plain ... ". With several workers nothing may appear yet, since
            // lines of tests that run at the same time would mix.
            EXPECT_EQ(run.text,
                      several_workers ? "" : c.printed.substr(0, c.printed.find("... ") + 4))
                << c.test->name;
            run.report->on_test_result(*c.test, {c.kind}, std::nullopt, "", run.state);
            // Whichever way the line was written, in two pieces or in one, the finished text has
            // to be the same.
            EXPECT_EQ(run.text, c.printed)
                << c.test->name << " several_workers=" << several_workers;
        }
    }
}

TEST(PrettyResultLine, OutcomeWordsAndTheirColours) {
    constexpr TestDescriptor PLAIN{.name = "t"};
    constexpr TestDescriptor IGNORED{.name = "t", .ignored = true};
    constexpr TestDescriptor IGNORED_WITH_REASON{
        .name = "t", .ignored = true, .ignore_reason = "needs a network"};
    struct Case {
        const TestDescriptor* test;
        testrun::TestOutcome outcome;
        std::string_view coloured;
    };
    // FailedWithMessage prints the same word as Failed; its note is kept off the result line. The
    // reason for ignoring a test sits inside the coloured part, while the line break comes after
    // the reset.
    const std::array<Case, 6> cases{{
        {&PLAIN, {Kind::Passed}, "test t ... {green}ok{reset}\n"},
        {&PLAIN, {Kind::Failed}, "test t ... {red}FAILED{reset}\n"},
        {&PLAIN, {Kind::FailedWithMessage, "no panic"}, "test t ... {red}FAILED{reset}\n"},
        {&PLAIN,
         {Kind::TimeLimitExceeded},
         "test t ... {red}FAILED (time limit exceeded){reset}\n"},
        {&IGNORED, {Kind::Ignored}, "test t ... {yellow}ignored{reset}\n"},
        {&IGNORED_WITH_REASON,
         {Kind::Ignored},
         "test t ... {yellow}ignored, needs a network{reset}\n"},
    }};
    for (const Case& c : cases) {
        testrun::RunState state;
        // Colour terminal and colour on: markers around the word.
        ConsoleRun coloured({.use_colour = true, .colour_terminal = true});
        // No start event is needed first: the setup defaults to several workers, where the result
        // writes the whole line.
        coloured.report->on_test_result(*c.test, c.outcome, std::nullopt, "", state);
        EXPECT_EQ(coloured.text, c.coloured);
        // Takes the markers out, so "{green}ok{reset}" becomes "ok", and the plain form need not
        // be written a second time in the table.
        const std::string plain = selftest::replace_shape(c.coloured, "\\{[a-z]+\\}", "");
        // A colour terminal with colour off, and plain output with colour on.
        ConsoleRun colour_off({.use_colour = false, .colour_terminal = true});
        colour_off.report->on_test_result(*c.test, c.outcome, std::nullopt, "", state);
        EXPECT_EQ(colour_off.text, plain);
        ConsoleRun plain_output({.use_colour = true, .colour_terminal = false});
        plain_output.report->on_test_result(*c.test, c.outcome, std::nullopt, "", state);
        EXPECT_EQ(plain_output.text, plain);
    }
}

TEST(PrettyResultLine, TimeAnnotationRoundsAndColoursByCategoryLimits) {
    using testrun::TestCategory;
    testrun::TimingOptions timing;  // unit 50/100 ms, integration and doc 500/1000 ms
    struct Case {
        TestCategory category;
        std::chrono::nanoseconds run_time;
        std::string_view annotation;
    };
    // Times are rounded half up to milliseconds, so 499,999 ns shows as 0.000 and 500,000 ns as
    // 0.001. The colour is chosen from the exact time, not the rounded one: 59.9995 s shows as
    // 60.000 without colour because the 60 s limit is not reached. A time equal to a limit counts
    // as having reached it, so 50 ms is yellow and 100 ms is red for a unit test.
    const std::array<Case, 15> cases{{
        {TestCategory::Unit, 42ms, " <0.042s>"},
        {TestCategory::Unit, 499'999ns, " <0.000s>"},
        {TestCategory::Unit, 500'000ns, " <0.001s>"},
        {TestCategory::Unit, 50ms, "{yellow} <0.050s>{reset}"},
        // Shown as 0.100 but still below the critical limit.
        {TestCategory::Unit, 99'999'900ns, "{yellow} <0.100s>{reset}"},
        {TestCategory::Unit, 100ms, "{red} <0.100s>{reset}"},
        {TestCategory::Integration, 499ms, " <0.499s>"},
        {TestCategory::Integration, 500ms, "{yellow} <0.500s>{reset}"},
        {TestCategory::Integration, 1000ms, "{red} <1.000s>{reset}"},
        {TestCategory::Doc, 999ms, "{yellow} <0.999s>{reset}"},
        {TestCategory::Doc, 2500ms, "{red} <2.500s>{reset}"},
        {TestCategory::Unknown, 59'999'500'000ns, " <60.000s>"},
        {TestCategory::Unknown, 60s, "{yellow} <60.000s>{reset}"},
        {TestCategory::Unknown, 119s, "{yellow} <119.000s>{reset}"},
        {TestCategory::Unknown, 120s, "{red} <120.000s>{reset}"},
    }};
    testrun::RunState state;
    for (const Case& c : cases) {
        const TestDescriptor test{.name = "t", .category = c.category};
        ConsoleRun run({.use_colour = true, .colour_terminal = true, .timing = timing});
        run.report->on_test_result(test, {Kind::Passed}, c.run_time, "", state);
        // The result word is closed with its own reset before the annotation opens a colour, and
        // the space before the angle bracket belongs to the coloured part.
        EXPECT_EQ(run.text, "test t ... {green}ok{reset}" + std::string(c.annotation) + "\n")
            << c.run_time.count() << "ns";
    }

    // The limits are the run's own, not fixed ones.
    testrun::TimingOptions tight;
    // The first value is the warning limit and the second the critical one. SUITE[0] is an
    // integration test, so 20 ms is critical here, while under the default limits it would print
    // without colour.
    tight.integration = {10ms, 20ms};
    ConsoleRun run({.use_colour = true, .colour_terminal = true, .timing = tight});
    run.report->on_test_result(SUITE[0], {Kind::Passed}, 20ms, "", state);
    EXPECT_EQ(run.text, "test " + std::string(SUITE[0].name) +
                            " ... {green}ok{reset}{red} <0.020s>{reset}\n");
}

TEST(PrettyResultLine, TimeAnnotationOnlyWithTimingAndAMeasuredTime) {
    const TestDescriptor test{.name = "t", .category = testrun::TestCategory::Unit};
    testrun::RunState state;
    struct Case {
        ReportSetup setup;
        std::optional<std::chrono::nanoseconds> run_time;
        std::string_view printed;
    };
    // An annotation needs both halves: the second row has limits but no measured time, and the
    // third has a measured time but no timing options.
    const std::array<Case, 4> cases{{
        // Without colour the annotation is plain whatever the limits say.
        {{.timing = testrun::TimingOptions{}}, 2s, "test t ... ok <2.000s>\n"},
        {{.timing = testrun::TimingOptions{}}, std::nullopt, "test t ... ok\n"},
        {{}, 2s, "test t ... ok\n"},
        // The terse style never shows run times.
        {{.style = Style::Terse, .timing = testrun::TimingOptions{}}, 2s, "."},
    }};
    for (const Case& c : cases) {
        ConsoleRun run(c.setup);
        run.report->on_test_result(test, {Kind::Passed}, c.run_time, "", state);
        EXPECT_EQ(run.text, c.printed);
    }
}

TEST(ConsoleLines, RunHeaderTimeoutNoticeAndListing) {
    for (Style style : {Style::Pretty, Style::Terse}) {
        ConsoleRun run({.style = style});
        // A total of 1 selects the singular "test" in the header, and the seed is added in
        // brackets because it has a value.
        run.report->on_run_start(1, 42);
        run.report->on_test_timeout(SUITE[2]);
        run.report->on_test_listed(SUITE[3], "test");
        // One expected text serves both styles, so these three lines must not differ between
        // pretty and terse.
        EXPECT_EQ(run.text,
                  "\nrunning 1 test (shuffle seed: 42)\n"
                  "test charlie_three has been running for over 60 seconds\n"
                  "delta_four: test\n");
    }
}

// ---- Terse progress -------------------------------------------------------

TEST(TerseProgress, CountsLinesAndFailuresInterruptIt) {
    // A progress line is full at 87 characters; the scripts below put their events just before, at
    // and after that point.
    const std::string line87(87, '.');
    // Feeds one result per letter of the script to a fresh terse report and stores what follows
    // the header in text.
    const auto play = [](std::size_t total, std::string_view script, std::string& text) {
        ConsoleRun run({.style = Style::Terse});
        run.report->on_run_start(total, std::nullopt);
        const TestDescriptor test{.name = "x"};
        for (char c : script) {
            // Any letter not named here, such as the 'f' of the scripts, stands for a plain
            // failure.
            const Kind kind = c == 'p'   ? Kind::Passed
                              : c == 'i' ? Kind::Ignored
                              : c == 't' ? Kind::TimeLimitExceeded
                              : c == 'm' ? Kind::FailedWithMessage
                                         : Kind::Failed;
            // The run state is passed but never counted up here, so a position such as 1/3 must
            // come from the report's own count of results.
            run.report->on_test_result(test, {kind}, std::nullopt, "", run.state);
        }
        // Past the run header.
        text = run.text.substr(run.text.find('\n', 1) + 1);
    };
    struct Script {
        std::size_t total;
        std::string script;
        std::string expected;
    };
    // In "ptm" the dot leaves a line open, so the first failure closes it with " 1/3"; the second
    // starts on a fresh line and prints no position. A full line closes itself, so in the 88-test
    // row the failure that follows adds no second count. The position counts results, not
    // characters: after one failure and 87 passes it reads 88/100. Ignored tests fill a line just
    // as passes do.
    const std::vector<Script> scripts{
        {3, "pip", ".i."},
        {3, "fpp", "x --- FAILED\n.."},
        {3, "ptm", ". 1/3\nx --- FAILED\nx --- FAILED\n"},
        {88, std::string(87, 'p') + "f", line87 + " 87/88\nx --- FAILED\n"},
        {100, "f" + std::string(87, 'p') + "p", "x --- FAILED\n" + line87 + " 88/100\n."},
        {200, std::string(87, 'i'), std::string(87, 'i') + " 87/200\n"},
    };
    for (const Script& s : scripts) {
        std::string text;
        play(s.total, s.script, text);
        EXPECT_EQ(text, s.expected) << s.script;
    }
}

TEST(TerseProgress, ColoursTheCharactersAndTheFailureWord) {
    ConsoleRun run({.style = Style::Terse, .use_colour = true, .colour_terminal = true});
    run.start(3);
    run.result(SUITE[0], Kind::Passed);
    run.result(SUITE[1], Kind::Ignored);
    // The notice follows the "i" without a line break, and it does not make the report forget the
    // open line: the failure after it still writes " 2/3" first, for the two results shown so far.
    run.report->on_test_timeout(SUITE[2]);
    run.result(SUITE[2], Kind::Failed);
    EXPECT_EQ(run.text,
              "\nrunning 3 tests\n{green}.{reset}{yellow}i{reset}"
              "test charlie_three has been running for over 60 seconds\n"
              " 2/3\ncharlie_three --- {red}FAILED{reset}\n");
}

// ---- Result sections and run finish ---------------------------------------

TEST(RunFinish, ShowOutputSectionsInBothStyles) {
    for (Style style : {Style::Pretty, Style::Terse}) {
        ConsoleRun run({.style = style});
        run.start(3);
        // Entry 5 comes before entry 0, so arrival order and name order differ. Together the three
        // passes cover output that ends in a line break, no output, and output without a final
        // line break.
        run.result(SUITE[5], Kind::Passed, "hook said: hello\n");
        run.result(SUITE[0], Kind::Passed);
        run.result(SUITE[2], Kind::Passed, "no line break at the end");
        EXPECT_TRUE(run.finish(true));
        // The two styles differ in their result lines, so each has its own golden file.
        expect_golden(style == Style::Pretty ? "pretty_show_output.txt" : "terse_show_output.txt",
                      run.text);
    }
}

TEST(RunFinish, ShowOutputWithoutPassesPrintsBothHeadings) {
    ConsoleRun run;
    run.start(1);
    run.result(SUITE[0], Kind::Ignored);
    EXPECT_TRUE(run.finish(true, 20ms));
    // An ignored test is not a success, so nothing stands under either heading. The 20 ms given to
    // finish shows as 0.02s.
    EXPECT_EQ(run.text,
              "\nrunning 1 test\n"
              "test alpha_one ... ignored\n"
              "\nsuccesses:\n"
              "\nsuccesses:\n"
              "\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; "
              "finished in 0.02s\n\n");
}

TEST(RunFinish, FailedWithMessageShowsItsNote) {
    ConsoleRun run;
    run.start(1, 6);
    // The empty run time is spelled out only to reach the note, the last parameter. The note goes
    // both into the outcome given to the report and into the stored failure entry.
    run.result(SUITE[1], Kind::FailedWithMessage, "hook ran\n", std::nullopt,
               "test did not fail as expected");
    EXPECT_FALSE(run.finish());
    expect_golden("pretty_failed_with_message.txt", run.text);
}

TEST(RunFinish, TimeLimitFailuresInBothStyles) {
    for (Style style : {Style::Pretty, Style::Terse}) {
        ConsoleRun run({.style = style});
        run.start(3);
        // Both slow tests land in time_failures and leave failures empty, so the run must fail on
        // that list's account alone. One has output and the other has none, with a pass between
        // them.
        run.result(SUITE[6], Kind::TimeLimitExceeded, "slow hook\n");
        run.result(SUITE[0], Kind::Passed);
        run.result(SUITE[3], Kind::TimeLimitExceeded);
        EXPECT_FALSE(run.finish());
        expect_golden(style == Style::Pretty ? "pretty_time_limit.txt" : "terse_time_limit.txt",
                      run.text);
    }
}

TEST(RunFinish, ClosingListIsSortedWhileOutputsKeepArrivalOrder) {
    ConsoleRun run({.style = Style::Terse});
    run.start(3);
    // The failures arrive as golf_seven, alpha_one, delta_four, while the sorted list reads
    // alpha_one, delta_four, golf_seven, so the two orders cannot be confused. The last one has no
    // output.
    run.result(SUITE[6], Kind::Failed, "third name, first to fail\n");
    run.result(SUITE[0], Kind::Failed, "first name\n");
    run.result(SUITE[3], Kind::Failed);
    EXPECT_FALSE(run.finish());
    expect_golden("terse_sorted_failures.txt", run.text);
}

TEST(RunFinish, InvalidUtf8InCapturedOutputIsRepaired) {
    ConsoleRun run({.style = Style::Terse});
    run.start(1);
    // The byte ff cannot occur in UTF-8, and e2 82 is the start of a three-byte character that
    // breaks off. Each of the two becomes one replacement character, ef bf bd, so the cut pair
    // gives one and not two. The space after each escape also matters: a hex digit there, such as
    // the b of "byte", would be read as part of the escape.
    run.result(SUITE[0], Kind::Failed, "bad \xff byte, cut \xe2\x82 end\n");
    EXPECT_FALSE(run.finish());
    EXPECT_NE(run.text.find("---- alpha_one stdout ----\n"
                            "bad \xef\xbf\xbd byte, cut \xef\xbf\xbd end\n\n"),
              std::string::npos)
        << run.text;
}

TEST(RunFinish, IgnoredTests) {
    constexpr TestDescriptor WITH_REASON{
        .name = "needs_network", .ignored = true, .ignore_reason = "no network here"};
    constexpr TestDescriptor WITHOUT_REASON{.name = "flaky", .ignored = true};
    struct Case {
        Style style;
        std::vector<const TestDescriptor*> ignored;
        std::string_view expected;
    };
    // The terse extra line after the summary needs two things at once: a run of a single test and
    // a reason. The last two rows each take one of them away, and the line disappears.
    const std::vector<Case> cases{
        {Style::Pretty,
         {&WITH_REASON},
         "\nrunning 1 test\ntest needs_network ... ignored, no network here\n"
         "\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; "
         "finished in 1.23s\n\n"},
        {Style::Pretty,
         {&WITHOUT_REASON},
         "\nrunning 1 test\ntest flaky ... ignored\n"
         "\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; "
         "finished in 1.23s\n\n"},
        // The terse style names the one ignored test of a one-test run and its reason.
        {Style::Terse,
         {&WITH_REASON},
         "\nrunning 1 test\ni"
         "\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; "
         "finished in 1.23s\n\n"
         "test: needs_network, ignore_message: no network here\n\n"},
        {Style::Terse,
         {&WITHOUT_REASON},
         "\nrunning 1 test\ni"
         "\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; "
         "finished in 1.23s\n\n"},
        {Style::Terse,
         {&WITH_REASON, &WITHOUT_REASON},
         "\nrunning 2 tests\nii"
         "\ntest result: ok. 0 passed; 0 failed; 2 ignored; 0 measured; 0 filtered out; "
         "finished in 1.23s\n\n"},
    };
    for (const Case& c : cases) {
        ConsoleRun run({.style = c.style});
        // The total has to match the number of ignored tests, as it decides both the wording of
        // the header and whether this is a one-test run.
        run.start(c.ignored.size());
        for (const TestDescriptor* test : c.ignored) run.result(*test, Kind::Ignored);
        // Ignored tests do not fail a run, even when nothing else ran.
        EXPECT_TRUE(run.finish());
        EXPECT_EQ(run.text, c.expected);
    }
}

TEST(RunFinish, SummaryLineCountsTimeAndColour) {
    struct Case {
        std::size_t passed, failed, ignored, filtered_out;
        std::optional<std::chrono::nanoseconds> exec_time;
        std::string_view expected;
    };
    // Seconds are rounded half up to two decimals from whole nanoseconds: 1,005,000,000 gives 1.01
    // and one nanosecond less gives 1.00. Formatting 1.005 as a double would print 1.00, because
    // the nearest double lies just below it. Times over a minute stay in seconds, and without a
    // time the "finished in" part is left out.
    const std::array<Case, 6> cases{{
        {7, 0, 0, 0, 0ns,
         "\ntest result: {green}ok{reset}. 7 passed; 0 failed; 0 ignored; 0 measured; "
         "0 filtered out; finished in 0.00s\n\n"},
        {6, 1, 0, 0, 1'005'000'000ns,
         "\ntest result: {red}FAILED{reset}. 6 passed; 1 failed; 0 ignored; 0 measured; "
         "0 filtered out; finished in 1.01s\n\n"},
        {1, 0, 2, 4, 1'004'999'999ns,
         "\ntest result: {green}ok{reset}. 1 passed; 0 failed; 2 ignored; 0 measured; "
         "4 filtered out; finished in 1.00s\n\n"},
        {0, 0, 0, 0, 12'345'000'000ns,
         "\ntest result: {green}ok{reset}. 0 passed; 0 failed; 0 ignored; 0 measured; "
         "0 filtered out; finished in 12.35s\n\n"},
        {0, 0, 0, 0, 3600s,
         "\ntest result: {green}ok{reset}. 0 passed; 0 failed; 0 ignored; 0 measured; "
         "0 filtered out; finished in 3600.00s\n\n"},
        {1, 0, 0, 0, std::nullopt,
         "\ntest result: {green}ok{reset}. 1 passed; 0 failed; 0 ignored; 0 measured; "
         "0 filtered out\n\n"},
    }};
    for (const Case& c : cases) {
        for (Style style : {Style::Pretty, Style::Terse}) {
            ConsoleRun run({.style = style, .use_colour = true, .colour_terminal = true});
            // The counters are set by hand, with no events played, so this checks the summary
            // apart from the result lines and the entry lists.
            run.state.passed = c.passed;
            run.state.failed = c.failed;
            run.state.ignored = c.ignored;
            run.state.filtered_out = c.filtered_out;
            run.state.exec_time = c.exec_time;
            // Failed counters without entries still close with the summary.
            EXPECT_EQ(run.report->on_run_finish(run.state), c.failed == 0);
            // A failing run may print a section before the summary, so the comparison starts at
            // the summary and ignores what precedes it.
            const std::size_t summary = run.text.find("\ntest result: ");
            // Has to stop the test: substr with npos as its start would throw std::out_of_range.
            ASSERT_NE(summary, std::string::npos) << run.text;
            EXPECT_EQ(run.text.substr(summary), c.expected);
        }
    }
}

// ---- Listing --------------------------------------------------------------

TEST(Listing, WholeSuiteInBothStyles) {
    const std::string entries =
        "alpha_one: test\n"
        "bravo_two: test\n"
        "charlie_three: test\n"
        "delta_four: test\n"
        "echo_five: test\n"
        "foxtrot_six: test\n"
        "golf_seven: test\n";
    for (Style style : {Style::Pretty, Style::Terse}) {
        ConsoleRun run({.style = style});
        run.report->on_listing_start();
        for (const TestDescriptor& test : SUITE) run.report->on_test_listed(test, "test");
        // The counts are handed in by the caller, as the other listing test shows by giving totals
        // without listing anything.
        run.report->on_listing_finish({.tests = 7, .benchmarks = 0, .ignored = 0});
        // Only the pretty style ends with an empty line and the totals; the terse listing is the
        // bare entries.
        EXPECT_EQ(run.text,
                  style == Style::Pretty ? entries + "\n7 tests, 0 benchmarks\n" : entries);
    }
}

TEST(Listing, PrettyCountLine) {
    struct Case {
        testrun::ListingCounts counts;
        std::string_view line;
    };
    // The empty line stands between entries and totals, so it is dropped when both counts are 0.
    // The second row has one ignored test, which the line does not mention. One of either kind
    // takes the singular.
    const std::array<Case, 4> cases{{
        {{0, 0, 0}, "0 tests, 0 benchmarks\n"},
        {{1, 0, 1}, "\n1 test, 0 benchmarks\n"},
        {{0, 1, 0}, "\n0 tests, 1 benchmark\n"},
        {{2, 3, 0}, "\n2 tests, 3 benchmarks\n"},
    }};
    for (const Case& c : cases) {
        ConsoleRun run;
        run.report->on_listing_finish(c.counts);
        EXPECT_EQ(run.text, c.line);
    }
}

// ---- Where the bytes go ---------------------------------------------------

TEST(ReportWrites, AFailedWriteEndsTheOperationWithItsError) {
    // The reports are built outside the try block, so a constructor that wrote something would
    // fail the test here with an uncaught exception.
    testrun::PrettyReport pretty(std::make_unique<FullOutput>(), false, false, std::nullopt);
    testrun::TerseReport terse(std::make_unique<FullOutput>(), false, false);
    for (testrun::ReportFormatter* report :
         std::initializer_list<testrun::ReportFormatter*>{&pretty, &terse}) {
        try {
            // The header is the first thing written, so the error must pass through the report to
            // the caller from this very call.
            report->on_run_start(1, std::nullopt);
            ADD_FAILURE() << "no error";
        } catch (const testrun::OutputError& error) {
            // The number given to FullOutput has to arrive unchanged; a report that caught the
            // error and threw a general one would lose it.
            EXPECT_EQ(error.error_number(), ENOSPC);
        }
    }
}

#ifndef _WIN32  // Linux-only: /dev/full, and pipe2 with its partial writes
TEST(ReportWrites, StandardOutputReportsTheSystemError) {
    struct Case {
        const char* what;
        int fd;
        int error_number;
    };
    // On Linux a write to /dev/full fails with ENOSPC, which gives the error of a full disk
    // without filling one.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    // Writing to a descriptor opened for reading and writing to -1 both give EBADF, so these two
    // rows differ in their cause but not in their number.
    const std::array<Case, 3> cases{{
        {"full device", full, ENOSPC},
        {"read-only descriptor", read_only, EBADF},
        {"no descriptor", -1, EBADF},
    }};
    for (const Case& c : cases) {
        testrun::StandardOutput output(c.fd);
        try {
            // The error must come from write itself, since flush is not called here; an output
            // that held the byte back would reach the failure below.
            output.write("x");
            ADD_FAILURE() << c.what << ": no error";
        } catch (const testrun::OutputError& error) {
            EXPECT_EQ(error.error_number(), c.error_number) << c.what;
        }
    }
    ::close(full);
    ::close(read_only);
}

TEST(ReportWrites, StandardOutputWritesEverythingThroughPartialWrites) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Far more than a pipe holds, so the writes come back partial.
    const std::string big(1 << 20, 'z');
    // Filled by the reader thread alone; the main thread looks at it only after join, so no lock
    // is needed.
    std::string received;
    // The reader has to be running before the write starts. A pipe holds far less than the 1 MiB
    // sent, so without somebody emptying it the write would wait forever.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        // The loop ends when read returns 0, once the write end is closed and the pipe is empty,
        // or a negative value on an error; in that case the size check below fails.
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    {
        // The inner block ends the output's life before its descriptor is closed.
        testrun::StandardOutput output(fds[1]);
        output.write(big);
        output.flush();
    }
    ::close(fds[1]);
    // Must come after the write end is closed: while it is open, read waits for more bytes and the
    // join would not return. The read end is closed only after the thread has stopped using it.
    reader.join();
    ::close(fds[0]);
    // Comparing the sizes first gives a short message when bytes are missing, next to the long one
    // from comparing the contents.
    EXPECT_EQ(received.size(), big.size());
    EXPECT_EQ(received, big);
}
#endif

}  // namespace
