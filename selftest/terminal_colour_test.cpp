// Colour on terminals: the sequences read from terminal descriptions (real and
// small compiled fixtures), the mintty fallback, the console-attribute back end
// on a fake console, and where colour bytes appear in a report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "reports/pretty_report.hpp"
#include "support/private_dir.hpp"
#include "support/scoped_variable.hpp"
#include "system/console_attribute_terminal.hpp"
#include "system/escape_sequence_terminal.hpp"
#include "system/msys_pty_name.hpp"
#include "system/terminal_description.hpp"
#include "testrun/environment.hpp"
#include "testrun/report_output.hpp"

namespace {

using selftest::PrivateDir;
using selftest::ScopedVariable;
using testrun::TerminalSequences;

// What tigetstr and tiparm give for a description, without tputs; defined at
// the end of this file, after ncurses' macro-laden headers.
struct RawSequences {
    // Signed because tigetnum answers -1 for a capability the entry lacks and -2 for one that is
    // not a number.
    int colours = 0;
    std::array<std::string, 8> foreground{};
    std::string sgr0;
};
std::optional<RawSequences> raw_sequences(const char* term);

TEST(TerminalDescription, RealXterm256colorEntry) {
    // Neither variable is given a directory here, unlike in the fixture tests below, so that the
    // entry found is the machine's own.
    ScopedVariable terminfo("TERMINFO", nullptr);
    ScopedVariable terminfo_dirs("TERMINFO_DIRS", nullptr);
    std::optional<TerminalSequences> sequences =
        testrun::read_terminal_description("xterm-256color");
    if (!sequences) GTEST_SKIP() << "no xterm-256color description on this machine";
    std::optional<RawSequences> raw = raw_sequences("xterm-256color");
    ASSERT_TRUE(raw);
    EXPECT_EQ(sequences->colours, static_cast<unsigned>(raw->colours));
    // Padding markers such as $<5> would stay in a raw string, as only tputs takes them out, so
    // plain equality works only for an entry without padding in these capabilities.
    EXPECT_EQ(sequences->foreground, raw->foreground);
    EXPECT_EQ(sequences->reset, raw->sgr0);
    // The bytes themselves, so that a wrong expansion on both sides shows too.
    EXPECT_EQ(sequences->foreground[1], "\x1b[31m");
    // ESC ( B selects the ASCII character set again and ESC [ m clears the attributes; both belong
    // to the reset.
    EXPECT_EQ(sequences->reset, "\x1b(B\x1b[m");
}

// Small descriptions compiled with tic into a private TERMINFO directory.
TEST(TerminalDescription, CompiledFixtures) {
    if (std::system("command -v tic >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tic";
    PrivateDir dir;
    const std::filesystem::path source = dir.path() / "fixtures.src";
    {
        // The stream lives in a block of its own so that its destructor has flushed and closed the
        // file before tic reads it.
        std::ofstream out(source);
        // C++ turns \\E into \E, which tic compiles to the escape byte. %p1%d prints the first
        // parameter, so setaf with 1 gives ESC[31m. $<5> asks for a delay of 5 ms and $<2/> for a
        // mandatory one of 2 ms; neither may reach the output as text. Each entry starts in the
        // first column, and its capability lines start with a tab.
        out << "primer-pad|padding markers in every capability,\n"
               "\tcolors#8, setaf=\\E[3%p1%dm$<5>, setab=\\E[4%p1%dm, sgr0=\\E[0m$<2/>,\n"
               "primer-sgr|no sgr0: reset from sgr with all parameters off,\n"
               "\tcolors#8, setaf=\\E[3%p1%dm, setab=\\E[4%p1%dm,\n"
               "\tsgr=\\E[0%?%p1%t;7%;%?%p2%t;4%;m, op=\\E[39;49m,\n"
               "primer-op|only op resets,\n"
               "\tcolors#16, setaf=\\E[3%p1%dm, setab=\\E[4%p1%dm, op=\\E[39;49m,\n"
               "primer-nosetab|setaf alone gives no colours,\n"
               "\tcolors#8, setaf=\\E[3%p1%dm, sgr0=\\E[m,\n"
               "primer-plain|no colour and no reset,\n"
               "\tam,\n";
    }
    // The -o option puts the compiled entries into the private directory instead of the user's or
    // the system's database.
    const std::string command =
        "tic -o '" + dir.path().string() + "' '" + source.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    ScopedVariable terminfo("TERMINFO", dir.path().c_str());
    ScopedVariable terminfo_dirs("TERMINFO_DIRS", dir.path().c_str());
    struct Case {
        const char* term;
        unsigned colours;
        // An empty string, here or in reset, means that the terminal must refuse the call and
        // write nothing.
        std::string_view red;
        std::string_view reset;
    };
    // For primer-sgr all parameters are 0, so both %? conditions add nothing and ESC[0m is left;
    // it wins over the op that the entry also has. In primer-nosetab the missing setab brings the
    // count to 0 and empties the foregrounds, although colors#8 and setaf are there, but the reset
    // stays.
    const std::array<Case, 5> cases{{
        {"primer-pad", 8, "\x1b[31m", "\x1b[0m"},
        {"primer-sgr", 8, "\x1b[31m", "\x1b[0m"},
        {"primer-op", 16, "\x1b[31m", "\x1b[39;49m"},
        {"primer-nosetab", 0, "", "\x1b[m"},
        {"primer-plain", 0, "", ""},
    }};
    for (const Case& c : cases) {
        std::optional<TerminalSequences> sequences = testrun::read_terminal_description(c.term);
        // Even primer-plain must be found: an entry without colours gives a count of 0 and empty
        // strings, not an empty optional.
        ASSERT_TRUE(sequences) << c.term;
        EXPECT_EQ(sequences->colours, c.colours) << c.term;
        EXPECT_EQ(sequences->foreground[1], c.red) << c.term;
        EXPECT_EQ(sequences->reset, c.reset) << c.term;

        // Declared before the terminal that appends to it, so that it is destroyed after it.
        std::string written;
        testrun::EscapeSequenceTerminal terminal(*sequences, testrun::string_output(written));
        EXPECT_EQ(terminal.set_foreground(1), !c.red.empty()) << c.term;
        EXPECT_EQ(terminal.reset_colour(), !c.reset.empty()) << c.term;
        // Refused calls must leave no bytes: for primer-nosetab only the reset ESC[m is written.
        EXPECT_EQ(written, std::string(c.red) + std::string(c.reset)) << c.term;
    }
}

TEST(TerminalDescription, WhichTermsGetAnEscapeSequenceTerminal) {
    PrivateDir empty;
    ScopedVariable terminfo("TERMINFO", empty.path().c_str());
    ScopedVariable terminfo_dirs("TERMINFO_DIRS", empty.path().c_str());
    // ncurses also looks in .terminfo under HOME, so an entry there could otherwise answer for the
    // name.
    ScopedVariable home("HOME", empty.path().c_str());
    struct Case {
        testrun::MapEnvironment env;
        bool found;
    };
    // The fallback needs both variables: TERM must be set, even to a name with no description, and
    // MSYSCON must be exactly mintty.exe, in that case.
    const std::array<Case, 5> cases{{
        {{{"TERM", "no-such-terminal"}, {"MSYSCON", "mintty.exe"}}, true},
        {{{"TERM", "no-such-terminal"}}, false},
        {{{"TERM", "no-such-terminal"}, {"MSYSCON", "MINTTY.EXE"}}, false},
        {{{"MSYSCON", "mintty.exe"}}, false},
        {{}, false},
    }};
    for (const Case& c : cases) {
        std::optional<TerminalSequences> sequences =
            testrun::EscapeSequenceTerminal::load_sequences(c.env);
        ASSERT_EQ(sequences.has_value(), c.found);
        if (!sequences) continue;
        // The built-in mintty description.
        EXPECT_EQ(sequences->colours, 8U);
        for (unsigned colour = 0; colour < 8; ++colour) {
            EXPECT_EQ(sequences->foreground[colour], "\x1b[3" + std::to_string(colour) + "m");
        }
        EXPECT_EQ(sequences->reset, "\x1b[0m");
    }
}

// The count is an exclusive bound: with 8 colours, 0 to 7 are valid and 8 is the first one
// refused. The refusal comes before any byte is written, and the terminal still works afterwards.
TEST(TerminalDescription, ColoursOutsideTheCountWriteNothing) {
    std::string written;
    testrun::EscapeSequenceTerminal terminal(testrun::mintty_sequences(),
                                             testrun::string_output(written));
    EXPECT_TRUE(terminal.is_color_terminal());
    EXPECT_FALSE(terminal.set_foreground(8));
    EXPECT_EQ(written, "");
    EXPECT_TRUE(terminal.set_foreground(6));
    EXPECT_EQ(written, "\x1b[36m");
}

// ---- Colour bytes in a report ---------------------------------------------

TEST(ReportColour, EscapeSequencesOnlyWhenColourIsUsed) {
    constexpr testrun::TestDescriptor PASSING{.name = "passes"};
    constexpr testrun::TestDescriptor FAILING{.name = "fails"};
    constexpr testrun::TestDescriptor SLOW{.name = "passes",
                                           .category = testrun::TestCategory::Integration};
    struct Case {
        bool use_colour;
        std::string_view expected;
    };
    // Each coloured piece carries its own reset. The 600 ms of the Integration test come out
    // yellow under the default TimingOptions, and the space before the time is inside the coloured
    // part.
    const std::array<Case, 2> cases{{
        {true,
         "test passes ... \x1b[32mok\x1b[0m\ntest fails ... \x1b[31mFAILED\x1b[0m\n"
         "test passes ... \x1b[32mok\x1b[0m\x1b[33m <0.600s>\x1b[0m\n"},
        {false, "test passes ... ok\ntest fails ... FAILED\ntest passes ... ok <0.600s>\n"},
    }};
    for (const Case& c : cases) {
        std::string written;
        testrun::RunState state;
        // Both rows use the same colour-capable terminal, so the plain text of the second row
        // comes from the use_colour flag alone.
        testrun::PrettyReport report(
            std::make_unique<testrun::EscapeSequenceTerminal>(testrun::mintty_sequences(),
                                                              testrun::string_output(written)),
            c.use_colour, true, testrun::TimingOptions{});
        // Without a duration no time is printed, although timing options are given; only the SLOW
        // result below passes one.
        report.on_test_result(PASSING, {testrun::TestOutcome::Kind::Passed}, std::nullopt, "",
                              state);
        report.on_test_result(FAILING, {testrun::TestOutcome::Kind::Failed}, std::nullopt, "",
                              state);
        report.on_test_result(SLOW, {testrun::TestOutcome::Kind::Passed},
                              std::chrono::milliseconds(600), "", state);
        EXPECT_EQ(written, c.expected);
    }
}

// ---- The console-attribute back end on a fake console ---------------------

// Records every attribute change and every flush of the output, in order.
struct ConsoleLog {
    // Text, flushes and attribute changes interleaved as they happened, which shows what text was
    // already out when the colour changed.
    std::string events;
    // The written text alone, without the bracketed markers.
    std::string bytes;
};

// It shares one ConsoleLog by reference with LoggedOutput, which is what puts the events of both
// into a single order. The log must therefore outlive the terminal that owns the two.
class FakeConsole final : public testrun::Console {
public:
    FakeConsole(ConsoleLog& log, std::optional<std::uint16_t> attributes, bool has_handle = true,
                bool accepts = true)
        : log_(log), attributes_(attributes), has_handle_(has_handle), accepts_(accepts) {}
    // A handle only has to be non-null here, and the log's address serves; the fake never looks at
    // the handles passed back to it. Null stands for a missing console.
    Handle std_output_handle() override { return has_handle_ ? &log_ : nullptr; }
    // This stays the starting value whatever is set later, and an empty optional stands for
    // attributes that cannot be read.
    std::optional<std::uint16_t> text_attributes(Handle) override { return attributes_; }
    bool set_text_attributes(Handle, std::uint16_t attributes) override {
        // The longest text is "[attr ffff]", 11 characters and the terminator, as %02x sets a
        // minimum width and not a maximum.
        char text[16];
        std::snprintf(text, sizeof text, "[attr %02x]", attributes);
        log_.events += text;
        // A refused change is logged as well, so the log shows attempts and not only successes.
        return accepts_;
    }

private:
    ConsoleLog& log_;
    std::optional<std::uint16_t> attributes_;
    bool has_handle_;
    bool accepts_;
};

class LoggedOutput final : public testrun::ReportOutput {
public:
    explicit LoggedOutput(ConsoleLog& log) : log_(log) {}
    void write(std::string_view bytes) override {
        log_.bytes.append(bytes);
        log_.events.append(bytes);
    }
    void flush() override { log_.events += "[flush]"; }

private:
    ConsoleLog& log_;
};

std::unique_ptr<testrun::ConsoleAttributeTerminal> console_terminal(
    ConsoleLog& log, std::optional<std::uint16_t> attributes, bool accepts = true) {
    return testrun::ConsoleAttributeTerminal::open(
        std::make_unique<FakeConsole>(log, attributes, true, accepts),
        std::make_unique<LoggedOutput>(log));
}

// The palette counts red as 1 and blue as 4, while the console has them the other way round, so 1
// becomes 4, 4 becomes 1 and green stays 2. The bright half adds 8 on both sides: 9 becomes 0xC.
TEST(ConsoleAttributes, PaletteToConsoleBits) {
    // Red sets the red bit (4), yellow red and green, cyan green and blue.
    constexpr std::array<std::uint16_t, 16> EXPECTED{0x0, 0x4, 0x2, 0x6, 0x1, 0x5, 0x3, 0x7,
                                                     0x8, 0xC, 0xA, 0xE, 0x9, 0xD, 0xB, 0xF};
    for (unsigned colour = 0; colour < EXPECTED.size(); ++colour) {
        EXPECT_EQ(testrun::console_colour_bits(colour), EXPECTED[colour]) << colour;
    }
}

TEST(ConsoleAttributes, ForegroundKeepsTheBackgroundAndResetRestoresDefaults) {
    struct Case {
        std::optional<std::uint16_t> console_attributes;
        std::string_view events;
    };
    // The low four bits are the foreground and the next four the background: 0x1E keeps 0x10 and
    // takes red's 4, which gives 14, and the reset puts 1e back. The flush before each change
    // matters because attributes apply to text as it reaches the console, so buffered text would
    // take the wrong colour.
    const std::array<Case, 3> cases{{
        // Bright yellow on blue: red keeps the blue background.
        {0x1E, "[flush][attr 14]ok[flush][attr 1e]"},
        // Unreadable attributes: white on black.
        {std::nullopt, "[flush][attr 04]ok[flush][attr 07]"},
        // Only the low byte holds colours; the bits above it are not defaults.
        {0xF0A7, "[flush][attr a4]ok[flush][attr a7]"},
    }};
    for (const Case& c : cases) {
        ConsoleLog log;
        auto terminal = console_terminal(log, c.console_attributes);
        ASSERT_TRUE(terminal);
        EXPECT_TRUE(terminal->is_color_terminal());
        EXPECT_TRUE(terminal->set_foreground(testrun::COLOUR_RED));
        terminal->write("ok");
        EXPECT_TRUE(terminal->reset_colour());
        EXPECT_EQ(log.events, c.events);
    }
}

TEST(ConsoleAttributes, RefusedChangesAndMissingConsole) {
    ConsoleLog log;
    // The console is there but refuses each change, so opening succeeds and the refusal must come
    // back through the return values.
    auto refusing = console_terminal(log, 0x07, false);
    ASSERT_TRUE(refusing);
    EXPECT_FALSE(refusing->set_foreground(testrun::COLOUR_GREEN));
    EXPECT_FALSE(refusing->reset_colour());

    ConsoleLog no_handle_log;
    // The false is has_handle: without a handle, open must give no terminal at all.
    EXPECT_EQ(testrun::ConsoleAttributeTerminal::open(
                  std::make_unique<FakeConsole>(no_handle_log, 0x07, false),
                  std::make_unique<LoggedOutput>(no_handle_log)),
              nullptr);
    // Without Windows there is no real console to open.
    EXPECT_EQ(testrun::ConsoleAttributeTerminal::open_standard(
                  std::make_unique<LoggedOutput>(no_handle_log)),
              nullptr);
}

TEST(ConsoleAttributes, ColourNeverAddsBytesToTheReport) {
    constexpr testrun::TestDescriptor TEST_T{.name = "t"};
    ConsoleLog log;
    testrun::RunState state;
    testrun::PrettyReport report(console_terminal(log, 0x07), true, true, std::nullopt);
    // Of the two flushes before FAILED, the second is the terminal's own, made before each
    // attribute change; the first is the report's, once the test's name is written.
    report.on_test_result(TEST_T, {testrun::TestOutcome::Kind::Failed}, std::nullopt, "", state);
    EXPECT_EQ(log.bytes, "test t ... FAILED\n");
    // The colour applies to exactly the coloured word.
    EXPECT_EQ(log.events,
              "test t ... [flush][flush][attr 04]FAILED[flush][attr 07][flush]\n[flush]");
}

// ---- The pipe of an MSYS or Cygwin pseudo-terminal ------------------------

TEST(MsysPtyName, OnlyTheNamesOfAPseudoTerminalsPipesCount) {
    struct Case {
        std::string_view name;
        bool pty;
    };
    // The accepted shape is a backslash, msys or cygwin, a hexadecimal id, pty with a decimal
    // number, and to-master or from-master. The id may be in upper case, but the prefix may not.
    const std::array<Case, 14> cases{{
        {"\\msys-1888ae32e00d56aa-pty0-to-master", true},
        {"\\msys-1888ae32e00d56aa-pty0-from-master", true},
        {"\\cygwin-e022582115c10879-pty12-from-master", true},
        {"\\cygwin-E022582115C10879-pty3-to-master", true},
        // Every part is required, in order, and nothing may follow.
        {"msys-1888ae32e00d56aa-pty0-to-master", false},
        {"\\msys--pty0-to-master", false},
        {"\\msys-1888ae32e00d56ax-pty0-to-master", false},
        {"\\msys-1888ae32e00d56aa-pty-to-master", false},
        {"\\msys-1888ae32e00d56aa-ptyX-to-master", false},
        {"\\msys-1888ae32e00d56aa-pty0-to-slave", false},
        {"\\msys-1888ae32e00d56aa-pty0-to-master-not", false},
        {"\\Win32.Pipes.00000032.00000001", false},
        {"\\MSYS-1888ae32e00d56aa-pty0-to-master", false},
        {"", false},
    }};
    for (const Case& c : cases) EXPECT_EQ(testrun::is_msys_pty_name(c.name), c.pty) << c.name;
}

// ---- Opening standard output ----------------------------------------------

TEST(StandardOutputChoice, ColourTerminalOnlyWhenTriedAndFound) {
    PrivateDir empty;
    ScopedVariable terminfo("TERMINFO", empty.path().c_str());
    ScopedVariable terminfo_dirs("TERMINFO_DIRS", empty.path().c_str());
    ScopedVariable home("HOME", empty.path().c_str());
    // TERM has no description in the empty directories, so colour can come only from the mintty
    // fallback.
    const testrun::MapEnvironment mintty{{"TERM", "no-such-terminal"}, {"MSYSCON", "mintty.exe"}};
    const testrun::MapEnvironment nothing;
    EXPECT_TRUE(testrun::open_standard_output(mintty, true)->is_color_terminal());
    // The environment is the one that just gave colour; only the flag that says whether to try has
    // changed.
    EXPECT_FALSE(testrun::open_standard_output(mintty, false)->is_color_terminal());
    EXPECT_FALSE(testrun::open_standard_output(nothing, true)->is_color_terminal());
}

TEST(StandardOutputChoice, TerminalTestFollowsFileDescriptorOne) {
    // Kept first, as the dup2 calls below replace descriptor 1 and this copy is the way back.
    const int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0) GTEST_SKIP() << "no pseudo-terminals";
    // The follower side can be opened only after grantpt and unlockpt. O_NOCTTY keeps either side
    // from becoming the controlling terminal of the test process.
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const int follower = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(follower, 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);

    ::dup2(follower, 1);
    // The answers are stored and checked only after descriptor 1 is restored; a failure message
    // printed now would go to the pseudo-terminal or to /dev/null.
    const bool on_terminal = testrun::stdout_is_terminal();
    ::dup2(null, 1);
    // /dev/null is a character device like a terminal, so a check of the device type alone would
    // be caught here.
    const bool on_file = testrun::stdout_is_terminal();
    ::dup2(saved, 1);
    for (int fd : {saved, terminal, follower, null}) ::close(fd);
    EXPECT_TRUE(on_terminal);
    EXPECT_FALSE(on_file);
}

}  // namespace

// ncurses' headers define macros (set_foreground, lines, columns, ...) that
// would break the code above: included last, for this one helper.
#include <curses.h>
#include <term.h>

namespace {

// ncurses keeps the current terminal in the global cur_term, which setupterm replaces. The
// function loads its own entry, copies what it needs and puts the previous terminal back on both
// ways out.
std::optional<RawSequences> raw_sequences(const char* term) {
    TERMINAL* const previous = cur_term;
    int error = 0;
    // With an error pointer setupterm returns ERR for an unknown terminal; with a null one it
    // would print a message and end the process.
    if (setupterm(term, 1, &error) != OK) {
        set_curterm(previous);
        return std::nullopt;
    }
    TERMINAL* const mine = cur_term;
    RawSequences raw;
    raw.colours = tigetnum("colors");
    const char* setaf = tigetstr("setaf");
    for (int colour = 0; colour < 8; ++colour) {
        // tiparm returns a buffer that its next call reuses, so each result is copied into a
        // string at once.
        raw.foreground[static_cast<std::size_t>(colour)] = tiparm(setaf, colour);
    }
    raw.sgr0 = tiparm(tigetstr("sgr0"));
    // The previous terminal becomes current before ours is freed, so that cur_term never points to
    // freed memory.
    set_curterm(previous);
    del_curterm(mine);
    return raw;
}

}  // namespace
