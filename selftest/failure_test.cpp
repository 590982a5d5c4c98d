// The failure notice and the texts it carries: check messages, the quoted form
// of texts and the description of operating-system errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/notice_capture.hpp"
#include "testrun/failure.hpp"
#include "testrun/os_error.hpp"

namespace {

using selftest::failure_message_of;

// Each row runs one check and compares the message it failed with; no value means that the check
// passed.
TEST(CheckMessages, AreTheFixedTexts) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table can capture nothing and each case
        // must build its own values.
        std::optional<std::string> (*run)();
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"equal texts pass",
         [] { return failure_message_of([] { testrun::check_eq("a", std::string("a")); }); },
         std::nullopt},
        {"unequal texts",
         [] { return failure_message_of([] { testrun::check_eq(std::string("a\n"), "b"); }); },
         "assertion `left == right` failed\n  left: \"a\\n\"\n right: \"b\""},
        {"with a message",
         [] {
             return failure_message_of([] {
                 // The two texts differ only in a trailing space, which the quotes in the expected
                 // message make visible. The caller's message follows "failed" after a colon;
                 // without one, the line ends at "failed".
                 testrun::check_eq(std::string("{\"v\":1}"), "{\"v\":1} ",
                                   "sentinel must be unchanged");
             });
         },
         "assertion `left == right` failed: sentinel must be unchanged\n  left: "
         "\"{\\\"v\\\":1}\"\n right: "
         "\"{\\\"v\\\":1} \""},
        {"numbers and flags", [] { return failure_message_of([] { testrun::check_eq(1u, 2u); }); },
         "assertion `left == right` failed\n  left: 1\n right: 2"},
        {"flags", [] { return failure_message_of([] { testrun::check_eq(true, false); }); },
         "assertion `left == right` failed\n  left: true\n right: false"},
        {"unequal passes check_ne",
         [] { return failure_message_of([] { testrun::check_ne(1, 2); }); }, std::nullopt},
        {"equal fails check_ne",
         [] {
             // Both sides are printed although they are equal, in the same layout as for check_eq.
             return failure_message_of(
                 [] { testrun::check_ne(std::string("x"), "x", "must differ"); });
         },
         "assertion `left != right` failed: must differ\n  left: \"x\"\n right: \"x\""},
        {"plain check", [] { return failure_message_of([] { TESTRUN_CHECK(1 + 1 == 3); }); },
         "assertion failed: 1 + 1 == 3"},
        {"plain check passes", [] { return failure_message_of([] { TESTRUN_CHECK(2 > 1); }); },
         std::nullopt},
        {"fail",
         [] {
             // The text is carried as given, with no "assertion failed" in front.
             return failure_message_of(
                 [] { testrun::fail("exit non-zero: ExitStatus(ExitStatus(1))"); });
         },
         "exit non-zero: ExitStatus(ExitStatus(1))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}

TEST(FailureNotice, CarriesThePositionOfTheCheckAndATrace) {
    int line = 0;
    try {
        // The check must stay on the very next line, since its number is worked out here as this
        // line plus one. The variable is declared outside the try block so that the handler can
        // read it.
        line = __LINE__ + 1;
        testrun::check_eq(1, 2);
        // Reached only if the check returns, which would otherwise let the test pass without
        // looking at a notice.
        FAIL() << "check_eq did not fail";
    } catch (const testrun::FailureNotice& notice) {
        EXPECT_EQ(notice.where().line(), static_cast<std::uint_least32_t>(line));
        // Printed paths are relative to the project root, whatever the machine.
        EXPECT_STREQ(notice.where().file_name(), "selftest/failure_test.cpp");
        // The frames sit in an array of which only the first `size` entries count, so the size
        // must be at least 1 and no more than the array holds.
        EXPECT_GT(notice.backtrace().size, 0u);
        EXPECT_LE(notice.backtrace().size, notice.backtrace().frames.size());
    }
}

TEST(DebugQuote, EscapesWhatAReaderCouldNotSee) {
    struct Case {
        const char* name;
        // A std::string and not a C string, because one case holds a NUL: its length of 5 is given
        // explicitly, or the text would stop before that byte.
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", "9.9.9", "\"9.9.9\""},
        {"sentinel", R"({"version":"9.9.9"})", R"("{\"version\":\"9.9.9\"}")"},
        {"short escapes", std::string("\\\t\r\n\0", 5), R"("\\\t\r\n\0")"},
        {"single quote stays", "it's", "\"it's\""},
        {"C0 control", "\x1b[1m", "\"\\u{1b}[1m\""},
        {"DEL", "\x7f", "\"\\u{7f}\""},
        {"C1 control", "\xC2\x85", "\"\\u{85}\""},
        {"no-break space",
         "a\xC2\xA0"
         "b",
         "\"a\\u{a0}b\""},
        {"soft hyphen", "\xC2\xAD", "\"\\u{ad}\""},
        {"zero width space", "\xE2\x80\x8B", "\"\\u{200b}\""},
        {"line separator", "\xE2\x80\xA8", "\"\\u{2028}\""},
        {"byte order mark", "\xEF\xBB\xBFx", "\"\\u{feff}x\""},
        {"combining acute", "e\xCC\x81", "\"e\\u{301}\""},
        {"variation selector", "\xE2\x9D\xA4\xEF\xB8\x8F", "\"\xE2\x9D\xA4\\u{fe0f}\""},
        {"private use", "\xEE\x80\x80", "\"\\u{e000}\""},
        {"printable non-ASCII", "h\xC3\xA4user \xE6\x97\xA5 \xF0\x9F\x98\x80",
         "\"h\xC3\xA4user \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
        {"invalid byte", "a\xFF", "\"a\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testrun::debug_quote(c.text), c.quoted);
    }
}

// The input is the macro but the expected text spells the number out, so ENOENT has to print as
// code 2. Errors without a kind of their own, such as ECHILD, print as Uncategorized and still
// keep their code and message.
TEST(DescribeOsError, NamesCodeKindAndMessage) {
    struct Case {
        int error;
        const char* description;
    };
    const Case cases[] = {
        {ENOENT, R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
        {EACCES, R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
        {EEXIST, R"(Os { code: 17, kind: AlreadyExists, message: "File exists" })"},
        {EPIPE, R"(Os { code: 32, kind: BrokenPipe, message: "Broken pipe" })"},
        {EAGAIN,
         R"(Os { code: 11, kind: WouldBlock, message: "Resource temporarily unavailable" })"},
        {EINVAL, R"(Os { code: 22, kind: InvalidInput, message: "Invalid argument" })"},
        {EISDIR, R"(Os { code: 21, kind: IsADirectory, message: "Is a directory" })"},
#ifdef ENOTBLK  // not in the C library on Windows
        {ENOTBLK, R"(Os { code: 15, kind: Uncategorized, message: "Block device required" })"},
#endif
        {ECHILD, R"(Os { code: 10, kind: Uncategorized, message: "No child processes" })"},
    };
    for (const Case& c : cases) {
        // The descriptions are compared whole, so the error number is added to a failure to tell
        // which row it came from.
        SCOPED_TRACE(c.error);
        EXPECT_EQ(testrun::describe_os_error(c.error), c.description);
    }
}

// The number stays available to callers as it was passed in, while what() gives the same form that
// describe_os_error gives for EPIPE above.
TEST(OutputError, CarriesTheErrorAndItsDescription) {
    const testrun::OutputError error(EPIPE);
    EXPECT_EQ(error.error_number(), EPIPE);
    // Compares the characters, as what() returns a pointer and a plain equality check would
    // compare addresses.
    EXPECT_STREQ(error.what(), R"(Os { code: 32, kind: BrokenPipe, message: "Broken pipe" })");
}

}  // namespace
