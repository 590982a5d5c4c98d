// The readers of what the hook leaves: lossy decoding of its output, the
// PreToolUse envelope in its standard output, and the sentinel file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "envelope.hpp"
#include "fixture.hpp"
#include "sentinel_file.hpp"
#include "support/notice_capture.hpp"
#include "testrun/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using selftest::failure_message_of;

// The UTF-8 form of U+FFFD, the character that lossy decoding puts in place of bytes it cannot
// decode. The expected texts join it with + so that the count of replacements in each can be read
// off.
const std::string FFFD = "\xEF\xBF\xBD";
// Built by count and character: a string made from the literal "\0" would stop at its first byte
// and be empty, and the cases that append this would then test nothing.
const std::string NUL(1, '\0');

// Each row pairs raw bytes with the text they must decode to. One replacement stands for the
// longest run that could still have begun a valid character, so the number of replacements matters
// as much as their places.
TEST(DecodeLossy, ReplacesEachMaximalIllFormedSubsequence) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // E2 82 followed by A is a good start cut short, so it gives one replacement. ED allows only
    // 80 to 9F as its second byte, so in ED A0 80 the ED fails alone, and A0 and 80 are then stray
    // continuation bytes: three replacements. E0 80 80 gives three in the same way, since E0 needs
    // A0 to BF next. In F0 9F C3 A9 the C3 ends the broken start but begins a character of its own
    // and must survive.
    const Case cases[] = {
        {"empty", "", ""},
        {"line ends and controls stay", "a\r\nb\t\x01", "a\r\nb\t\x01"},
        {"byte order mark stays", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"lowest three-byte after E0", "\xE0\xA0\x80", "\xE0\xA0\x80"},
        {"lone continuation byte",
         "a\x80"
         "b",
         "a" + FFFD + "b"},
        {"incomplete sequence is one replacement",
         "\xE2\x82"
         "A",
         FFFD + "A"},
        {"encoded surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
        {"overlong two-byte", "\xC0\x80", FFFD + FFFD},
        {"overlong three-byte", "\xE0\x80\x80", FFFD + FFFD + FFFD},
        {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"bytes that never start a sequence", "\xF5\xFF", FFFD + FFFD},
        {"incomplete at the end", "ok\xF0\x9F\x98", "ok" + FFFD},
        {"two incomplete in a row", "\xE2\x82\xE2\x82", FFFD + FFFD},
        {"incomplete before a valid character", "\xF0\x9F\xC3\xA9", FFFD + "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testrun::decode_lossy(c.bytes), c.text);
        // Decoding changes the bytes exactly when some of them are ill-formed, so the validity
        // check needs no column of its own: it must agree with whether the expected text equals
        // the input.
        EXPECT_EQ(testrun::is_valid_utf8(c.bytes), c.bytes == c.text);
    }
}

// Wraps a context in a PreToolUse envelope on one line. The argument is pasted in as raw JSON, so
// a string must bring its own quotes; this is what lets cases pass null, 42, an object or escapes
// that are still unresolved.
std::string envelope(std::string_view context_json) {
    return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":)" +
           std::string(context_json) + "}}";
}

// The search goes line by line and stops at the first line that is a PreToolUse envelope, whether
// or not that envelope holds a usable context. The cases separate lines that are passed over from
// lines that settle the answer.
TEST(FindAdditionalContext, TakesTheFirstPreToolUseEnvelope) {
    const std::string good = envelope(R"("ctx")");
    const std::string context_x = envelope(R"("x")");
    struct Case {
        const char* name;
        std::string stdout_text;
        std::optional<std::string> context;
    };
    // Where a doubtful line is followed by the good envelope, the expected value tells what became
    // of the first line: "ctx" means it was passed over and the search went on, while nullopt
    // means it was taken as the envelope and settled on no context. So a null context gives
    // nullopt although a good envelope follows, but an envelope for PostToolUse gives "ctx". A
    // case without a later envelope cannot show this difference.
    const Case cases[] = {
        {"empty output", "", std::nullopt},
        {"blank lines only", "\n  \n\t\r\n\xE3\x80\x80\n", std::nullopt},
        {"envelope alone", good + "\n", "ctx"},
        {"banner and log lines first", "vesk starting\n[log] {not json}\n\n" + good + "\n", "ctx"},
        {"CRLF line end", good + "\r\n", "ctx"},
        {"no final line feed", "banner\n" + good, "ctx"},
        {"spaces and tabs around", " \t" + good + " \t\n", "ctx"},
        {"byte order mark before the brace", "\xEF\xBB\xBF" + good + "\n", std::nullopt},
        {"no-break space before the brace", "\xC2\xA0" + good + "\n", std::nullopt},
        {"two documents on one line", good + good + "\n", std::nullopt},
        {"carriage return inside a line joins", good + "\r" + good + "\n", std::nullopt},
        {"trailing text", good + " x\n", std::nullopt},
        {"event name in other case",
         R"({"hookSpecificOutput":{"hookEventName":"pretooluse","additionalContext":"ctx"}})",
         std::nullopt},
        {"event name not a string",
         R"({"hookSpecificOutput":{"hookEventName":["PreToolUse"],"additionalContext":"ctx"}})",
         std::nullopt},
        {"hookSpecificOutput is an array",
         R"({"hookSpecificOutput":[{"hookEventName":"PreToolUse","additionalContext":"ctx"}]})",
         std::nullopt},
        {"top level is an array", "[" + good + "]\n", std::nullopt},
        {"other event first",
         R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"no"}})"
         "\n" +
             good + "\n",
         "ctx"},
        {"escapes resolved", envelope(R"("\u003ckvr-primer\u003e\n\"Yes\" \u00e9")") + "\n",
         "<kvr-primer>\n\"Yes\" \xC3\xA9"},
        {"empty context is a context", envelope(R"("")"), ""},
        {"null context settles on nothing", envelope("null") + "\n" + good + "\n", std::nullopt},
        {"missing context settles on nothing",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})"
         "\n" +
             good + "\n",
         std::nullopt},
        {"number context", envelope("42"), std::nullopt},
        {"object context", envelope(R"({"text":"ctx"})"), std::nullopt},
        {"comment is not JSON", "// " + good + "\n", std::nullopt},
        // A raw NUL is JSON nowhere, not even after a complete value.
        {"NUL after the value", context_x + NUL + "\n", std::nullopt},
        {"NUL and text after the value", context_x + NUL + "junk\n", std::nullopt},
        {"NUL line passed over for a later envelope",
         envelope(R"("a")") + NUL + "\n" + envelope(R"("b")") + "\n", "b"},
        {"NUL line with null context does not settle",
         envelope("null") + NUL + "\n" + envelope(R"("b")") + "\n", "b"},
        {"NUL before the value", NUL + context_x + "\n", std::nullopt},
        {"escaped NUL is text", envelope(R"("a\u0000b")") + "\n", std::string("a\0b", 3)},
        // A name twice in one object: the later value counts, the earlier
        // one as if it had never been written.
        {"later context counts",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"a","additionalContext":"b"}})",
         "b"},
        {"later context that is no string settles on nothing",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"a","additionalContext":7}})"
         "\n" +
             good + "\n",
         std::nullopt},
        {"later event name counts",
         R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"a","hookEventName":"PreToolUse"}})",
         "a"},
        {"later other event name makes no envelope",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"a","hookEventName":"Stop"}})"
         "\n" +
             good + "\n",
         "ctx"},
        {"later hookSpecificOutput replaces the earlier whole",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"a"},"hookSpecificOutput":{"hookEventName":"PreToolUse"}})"
         "\n" +
             good + "\n",
         std::nullopt},
        {"later hookSpecificOutput that is no object makes no envelope",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"a"},"hookSpecificOutput":[]})"
         "\n" +
             good + "\n",
         "ctx"},
        {"earlier hookSpecificOutput that is no object does not count",
         R"({"hookSpecificOutput":"x","hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"a"}})",
         "a"},
        // Only the members of hookSpecificOutput itself count.
        {"members of a nested object",
         R"({"hookSpecificOutput":{"inner":{"hookEventName":"PreToolUse","additionalContext":"a"}}})"
         "\n" +
             good + "\n",
         "ctx"},
        {"members of another top-level object",
         R"({"other":{"hookEventName":"PreToolUse","additionalContext":"a"},"hookSpecificOutput":{}})"
         "\n" +
             good + "\n",
         "ctx"},
        {"members at the top level",
         R"({"hookEventName":"PreToolUse","additionalContext":"a"})"
         "\n" +
             good + "\n",
         "ctx"},
        {"context in a nested object after the event",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","more":{"additionalContext":"a"}}})"
         "\n" +
             good + "\n",
         std::nullopt},
        {"event name escaped",
         R"({"hookSpecificOutput":{"hookEventName":"Pre\u0054oolUse","additionalContext":"a"}})",
         "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is between optionals, so an empty context and no context are different
        // answers: the case with an empty JSON string expects "", not nullopt.
        EXPECT_EQ(primer::find_additional_context(c.stdout_text), c.context);
    }
}

// Shown means the marker in the output itself or in the decoded context of
// any envelope line: an encoder that writes "<" as \u003c shows the primer
// all the same, and no other line's escapes count.
TEST(OutputShows, TheMarkerInTheTextOrInAnyEnvelopesDecodedContext) {
    // This holds the marker only in escaped form: a plain search of the output cannot find it, so
    // a true answer here proves that the context was decoded.
    const std::string escaped = envelope(R"("\u003ckvr-primer\u003e hello")");
    const std::string plain_context = envelope(R"("no marker here")");
    struct Case {
        const char* name;
        std::string stdout_text;
        bool shown;
    };
    // Unlike the search for the context, this one does not stop at the first envelope: an escaped
    // marker counts after a plain context and even after a null one. The negative cases put the
    // same escapes where they must not count, such as another event, another member, or an
    // envelope spread over several lines, none of which is an envelope by itself. The comparison
    // is case-sensitive, and a marker half escaped and half raw counts once it is decoded.
    const Case cases[] = {
        {"empty output", "", false},
        {"marker in a log line", "cache: <kvr-primer> reused\n", true},
        {"marker in the raw envelope", envelope(R"("<kvr-primer>")") + "\n", true},
        {"marker escaped in the envelope", escaped + "\n", true},
        {"escaped without a final line feed", "banner\n" + escaped, true},
        {"escaped in a later envelope", plain_context + "\n" + escaped + "\n", true},
        {"escaped after a null context", envelope("null") + "\n" + escaped + "\n", true},
        {"envelope without the marker", plain_context + "\n", false},
        {"escaped in another event's envelope",
         R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"\u003ckvr-primer\u003e"}})"
         "\n",
         false},
        {"escaped in a JSON line that is no envelope",
         R"({"log":"\u003ckvr-primer\u003e"})"
         "\n",
         false},
        {"escaped in an envelope's other member",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","note":"\u003ckvr-primer\u003e"}})"
         "\n",
         false},
        {"escaped in a pretty-printed envelope",
         "{\n  \"hookSpecificOutput\": {\n    \"hookEventName\": \"PreToolUse\",\n"
         "    \"additionalContext\": \"\\u003ckvr-primer\\u003e\"\n  }\n}\n",
         false},
        {"escaped half in a context", envelope(R"("\u003ckvr-primer>")") + "\n", true},
        {"other case", envelope(R"("\u003cKVR-primer\u003e")") + "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(primer::output_shows(c.stdout_text, "<kvr-primer>"), c.shown);
    }
}

TEST(FindAdditionalContext, PassesOverADeeplyNestedLine) {
    // The line is 100000 opening brackets and as many closing ones, which is well-formed JSON. A
    // reader that recursed once per level could run out of stack here; the expected "ctx" shows
    // that it got past the line and read the next.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(primer::find_additional_context(deep + "\n" + envelope(R"("ctx")")), "ctx");
}

// What the scanner answers for `output` fed in `pieces`.
struct Answer {
    // True when the marker was seen anywhere it counts, which need not be in the envelope that
    // gave the context.
    bool shown = false;
    // Empty when no context was found, which is distinct from a context that is the empty string.
    std::optional<std::string> context;
    // The checks compare whole answers, so a wrong context fails a split even when the marker was
    // judged correctly.
    bool operator==(const Answer&) const = default;
};

// Lets a failed comparison print readable values, for example: shown 1, context "ctx". A missing
// context prints as none without quotes, so it cannot be confused with a context whose text is
// "none".
std::ostream& operator<<(std::ostream& os, const Answer& answer) {
    return os << "shown " << answer.shown << ", context "
              << (answer.context ? "\"" + *answer.context + "\"" : std::string("none"));
}

// Runs a new scanner over the pieces in order, so no state passes from one split to the next. The
// pieces are views: the output they point into must outlive the call.
Answer scanned(const std::vector<std::string_view>& pieces, std::size_t line_limit) {
    primer::OutputScanner scanner(primer::PRIMER_MARKER, line_limit);
    for (const std::string_view piece : pieces) scanner.feed(piece);
    // The end of the output has to be announced, because a last line without a line feed is
    // complete only then. The answers are read after this; without it, a case such as the envelope
    // with no final line feed could not be judged.
    scanner.finish();
    return {scanner.shown(), scanner.context()};
}

// The scanner gives `expected` for `output` however it is split: whole, in
// two pieces at every position, in three with a short middle piece (shorter
// than the marker: what it carries over spans pieces) at every position, and
// one byte at a time.
void expect_every_split(std::string_view output, std::size_t line_limit, const Answer& expected) {
    ASSERT_EQ(scanned({output}, line_limit), expected) << "whole";
    // The end is included, so the first split feeds an empty piece before the output and the last
    // one an empty piece after it. For an empty output the loop still runs once, with two empty
    // pieces.
    for (std::size_t i = 0; i <= output.size(); ++i) {
        const std::string_view head = output.substr(0, i);
        const std::string_view rest = output.substr(i);
        ASSERT_EQ(scanned({head, rest}, line_limit), expected) << "split at " << i;
        // The middle piece runs from 0 to 16 bytes, or up to the end of the output. The marker in
        // the cases, <kvr-primer>, has 12, so middles both shorter and longer than it are tried.
        // That makes up to 17 more scans at each position, each over the whole output, so the time
        // grows with the square of the output's length: keep the cases short.
        for (std::size_t j = i; j <= std::min(output.size(), i + 16); ++j) {
            ASSERT_EQ(scanned({head, output.substr(i, j - i), output.substr(j)}, line_limit),
                      expected)
                << "split at " << i << " and " << j;
        }
    }
    std::vector<std::string_view> bytes;
    // Views of one byte each, all into the same output, so nothing is copied. An empty output
    // gives no pieces at all, and the scanner is then finished without having been fed.
    for (std::size_t i = 0; i < output.size(); ++i) bytes.push_back(output.substr(i, 1));
    ASSERT_EQ(scanned(bytes, line_limit), expected) << "one byte at a time";
}

// Raw output, split anywhere (inside a UTF-8 sequence, an escape, the
// marker, a CR LF), gives what the whole-output readers give for the decoded
// output, which is what the scenarios judged before they read it streaming.
TEST(OutputScanner, EverySplitGivesTheWholeOutputsAnswer) {
    const std::string good = envelope(R"("ctx")");
    const std::string escaped = envelope(R"("\u003ckvr-primer\u003e hello")");
    struct Case {
        const char* name;
        std::string output;
        Answer answer;
    };
    const Case cases[] = {
        {"nothing", "", {false, std::nullopt}},
        {"envelope", good + "\n", {false, "ctx"}},
        {"blank lines, CR LF and spaces first", "\n \r\n\t " + good + "\r\n", {false, "ctx"}},
        {"marker in a log line", "log <kvr-primer> x\n", {true, std::nullopt}},
        {"marker across two lines", "<kvr-\nprimer>\n", {false, std::nullopt}},
        {"escaped marker, no final line feed", "banner\n" + escaped, {true, "<kvr-primer> hello"}},
        {"escaped marker in a later envelope", good + "\n" + escaped + "\n", {true, "ctx"}},
        {"escaped marker in a JSON line that is no envelope",
         R"({"log":"\u003ckvr-primer\u003e","e":"PreToolUse"})"
         "\n",
         {false, std::nullopt}},
        {"marker halves in two strings",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"<kvr-","x":"primer>"}})",
         {false, "<kvr-"}},
        {"escaped event name and marker",
         R"({"hookSpecificOutput":{"hookEventName":"Pre\u0054oolUse","additionalContext":"\u003Ckvr-primer>"}})",
         {true, "<kvr-primer>"}},
        {"every kind of escape",
         envelope(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00<kvr-primer>")") + "\n",
         {true, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80<kvr-primer>"}},
        {"escaped quote before the marker",
         envelope(R"("\"\u003ckvr-primer\u003e\"")") + "\n",
         {true, "\"<kvr-primer>\""}},
        {"two-byte character", envelope("\"\xC3\xA9\"") + "\n", {false, "\xC3\xA9"}},
        {"invalid UTF-8 in the context", envelope("\"a\xE2\x82\"") + "\n", {false, "a" + FFFD}},
        {"invalid UTF-8 before the marker", "\xF0\x9F<kvr-primer>\n", {true, std::nullopt}},
        {"NUL line passed over", envelope(R"("a")") + NUL + "\n" + good, {false, "ctx"}},
        {"byte order mark line passed over",
         "\xEF\xBB\xBF" + good + "\n" + escaped + "\n",
         {true, "<kvr-primer> hello"}},
        {"pretty-printed envelope",
         "{\n\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\"}\n}\n",
         {false, std::nullopt}},
        {"null context settles", envelope("null") + "\n" + escaped + "\n", {true, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole-output readers are given decoded text while the scanner is fed the raw bytes.
        // Both are held to the same expected answer, so the scanner has to make the same
        // replacements itself, also when a split cuts an ill-formed sequence in two.
        const std::string decoded = testrun::decode_lossy(c.output);
        EXPECT_EQ(primer::output_shows(decoded, primer::PRIMER_MARKER), c.answer.shown);
        EXPECT_EQ(primer::find_additional_context(decoded), c.answer.context);
        // The limit in normal use, so that this test is about splitting and not about long lines,
        // which have a test of their own with a small limit.
        expect_every_split(c.output, primer::ENVELOPE_LINE_LIMIT, c.answer);
    }
}

// A line that may be an envelope is held up to the limit, counted from its
// "{" to its end without a CR LF. A longer one is never the envelope, but
// counts as showing the marker when its strings hold both the marker and the
// event name: it cannot be read, and it may be an envelope that shows it.
TEST(OutputScanner, ALineLongerThanTheLimitIsNoEnvelope) {
    const std::string good = envelope(R"("ctx")");
    // The limit is set to the exact length of the good envelope, so that one byte more is already
    // too long. A small limit also keeps the outputs short enough to try at every split.
    const std::size_t limit = good.size();
    const std::string escaped_marker = R"(\u003ckvr-primer\u003e)";
    // As many characters as the limit itself, so a line holding this and anything more is over the
    // limit, however the rest of the line is worded.
    const std::string long_text(limit, '.');
    struct Case {
        const char* name;
        std::string output;
        Answer answer;
    };
    // Only one CR directly before the line feed is left out of the count: good followed by CR CR
    // LF is one byte over. A trailing blank counts, leading blanks do not. The escaped marker has
    // 22 characters where "ctx" has 3, so that envelope is 19 over and cannot give a context, yet
    // it shows the marker. In the last case the line starts with a bracket and not a brace, so it
    // is no possible envelope and its escapes do not count.
    const Case cases[] = {
        {"as long as the limit", good + "\n", {false, "ctx"}},
        {"CR LF not counted", good + "\r\n", {false, "ctx"}},
        {"blanks before it not counted", " \t\r" + good + "\n", {false, "ctx"}},
        {"no final line feed", good, {false, "ctx"}},
        {"one byte more", good + " \n", {false, std::nullopt}},
        {"one CR more", good + "\r\r\n", {false, std::nullopt}},
        {"a later envelope is read", envelope(R"("ctxx")") + "\n" + good + "\n", {false, "ctx"}},
        {"escaped marker in a long envelope",
         envelope("\"" + escaped_marker + "\"") + "\n",
         {true, std::nullopt}},
        {"raw marker in a long line", "{ <kvr-primer> " + good + "\n", {true, std::nullopt}},
        {"escaped marker in a long JSON line without the event name",
         R"({"log":")" + escaped_marker + long_text + R"("})",
         {false, std::nullopt}},
        {"escaped marker and event name in a long JSON line",
         R"({"log":"PreToolUse: )" + escaped_marker + long_text + R"("})",
         {true, std::nullopt}},
        {"marker and event name in different strings",
         R"({"PreToolUse":1,"log":")" + escaped_marker + long_text + R"("})",
         {true, std::nullopt}},
        {"escaped marker and event name in a long line that is no object",
         R"(["PreToolUse",")" + escaped_marker + long_text + R"("])",
         {false, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The small limit is passed here, not the normal one. A line over it must be judged alike
        // whether the limit is passed within one piece or across several.
        expect_every_split(c.output, limit, c.answer);
    }
}

// A bare file name, which each test joins to its own home directory.
const fs::path SENTINEL = "last-seen-version.json";

// Binary mode writes the bytes unchanged. The stream is a temporary, so it is flushed and closed
// at the end of the statement, and the file is complete before a reader opens it.
void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The reader returns the contents byte for byte or nothing at all: no part of a file that is too
// long, and no replacements for invalid UTF-8, unlike the decoding of the hook's output.
TEST(ReadSentinelFile, ReadsValidTextWholeAndNothingElse) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& home)> prepare;
        // nullopt means the entry is missing or refused; an empty file is neither and gives "".
        std::optional<std::string> contents;
    };
    // The sizes stand on both sides of the limit: 1048576 bytes are returned whole and 1048577
    // give nothing, not the first 1048576. The case of 10000 bytes checks that the contents are
    // put together in full when they arrive in more than one read.
    const Case cases[] = {
        {"exact text",
         [](const fs::path& h) { write_bytes(h / SENTINEL, R"({"version":"9.9.9"})"); },
         R"({"version":"9.9.9"})"},
        {"line feed kept",
         [](const fs::path& h) { write_bytes(h / SENTINEL, "{\"version\":\"9.9.9\"}\n"); },
         "{\"version\":\"9.9.9\"}\n"},
        {"empty file", [](const fs::path& h) { write_bytes(h / SENTINEL, ""); }, ""},
        {"larger than one read",
         [](const fs::path& h) { write_bytes(h / SENTINEL, std::string(10000, 'v')); },
         std::string(10000, 'v')},
        {"byte 0xFF",
         [](const fs::path& h) { write_bytes(h / SENTINEL, "{\"version\":\"\xFF\"}"); },
         std::nullopt},
        {"directory of that name", [](const fs::path& h) { fs::create_directory(h / SENTINEL); },
         std::nullopt},
        {"no file", [](const fs::path&) {}, std::nullopt},
        {"dangling link", [](const fs::path& h) { fs::create_symlink(h / "gone", h / SENTINEL); },
         std::nullopt},
        // A hook can leave anything under that name; none of it may block the
        // suite or make it read without end.
        {"FIFO without a writer",
         [](const fs::path& h) { ASSERT_EQ(::mkfifo((h / SENTINEL).c_str(), 0600), 0); },
         std::nullopt},
        {"link to /dev/zero",
         [](const fs::path& h) { fs::create_symlink("/dev/zero", h / SENTINEL); }, std::nullopt},
        {"link to a regular file",
         [](const fs::path& h) {
             // The same text is accepted in the first case as a file of its own, so the refusal
             // expected here can only come from the link.
             write_bytes(h / "real", R"({"version":"9.9.9"})");
             fs::create_symlink(h / "real", h / SENTINEL);
         },
         std::nullopt},
        {"2 MiB file",
         [](const fs::path& h) { write_bytes(h / SENTINEL, std::string(2 << 20, 'v')); },
         std::nullopt},
        {"exactly the 1 MiB limit",
         [](const fs::path& h) { write_bytes(h / SENTINEL, std::string(1 << 20, 'v')); },
         std::string(1 << 20, 'v')},
        {"one byte over the limit",
         [](const fs::path& h) { write_bytes(h / SENTINEL, std::string((1 << 20) + 1, 'v')); },
         std::nullopt},
    };
    static_assert(primer::SENTINEL_READ_LIMIT == 1 << 20);
    // A reader that blocks ends this whole test program instead of hanging it.
    ::alarm(120);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own home, since several of them create the same name and would fail on
        // what an earlier case had left there.
        const primer::ScenarioHome home;
        // A fatal check inside a prepare function returns only from that function, so the case
        // still goes on to the read below.
        c.prepare(home.path());
        // Counted after the case is prepared and before the read, so the entries that the case
        // itself made are not taken for something the reader created.
        const auto entries_before =
            std::distance(fs::directory_iterator(home.path()), fs::directory_iterator());
        EXPECT_EQ(primer::read_sentinel_file(home.path()), c.contents);
        // Reading creates nothing.
        EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()),
                  entries_before);
    }
    ::alarm(0);
}

// This differs from the link to /dev/zero: there a reader could refuse because of the link alone,
// while here the name is the device itself, so its file type has to be checked.
TEST(ReadSentinelFile, RefusesADeviceNodeWithoutBlocking) {
    const primer::ScenarioHome home;
    // /dev/zero itself under the sentinel's name: it opens, and is refused.
    if (::mknod((home.path() / SENTINEL).c_str(), S_IFCHR | 0644, ::makedev(1, 5)) != 0) {
        // Making a device node commonly needs a privilege that an ordinary user lacks, so a
        // failure here is no fault of the reader. The skip returns before the alarm is set, so
        // none is left running into later tests.
        GTEST_SKIP() << "this system does not let us make a device node";
    }
    ::alarm(120);
    // Reading this device never reaches an end of file, so a reader that waited for one would not
    // return; the alarm is there for that.
    EXPECT_EQ(primer::read_sentinel_file(home.path()), std::nullopt);
    ::alarm(0);
}

TEST(WriteSentinelFile, ReplacesTheWholeFile) {
    const primer::ScenarioHome home;
    // The old text is longer than the new one on purpose: if the file were overwritten without
    // being cut first, the tail of the old text would remain after the new.
    write_bytes(home.path() / SENTINEL,
                "{\"version\":\"0.0.1\", \"extra\": \"longer than the new text\"}\n");
    primer::write_sentinel_file(home.path(), "9.9.9");
    // The exact comparison also fixes the format that is written: no spaces and no line feed at
    // the end.
    EXPECT_EQ(primer::read_sentinel_file(home.path()), R"({"version":"9.9.9"})");
}

TEST(WriteSentinelFile, FailureReportsTheOsError) {
    struct Case {
        const char* name;
        // Brings about the failure and returns the directory to write into, which need not be the
        // home itself.
        std::function<fs::path(const fs::path& home)> target;
        std::string message;  // <home> stands for the home's path
    };
    // The first case fails because the directory does not exist (error 2), the second because a
    // directory already has the file's name (error 21). The code, the kind and the text are all
    // compared, so a change to any part of the message's wording shows up here.
    const Case cases[] = {
        {"home missing", [](const fs::path& h) { return h / "missing"; },
         R"(failed to write sentinel file "<home>/missing/last-seen-version.json": )"
         R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
        {"directory in the way",
         [](const fs::path& h) {
             fs::create_directory(h / SENTINEL);
             return h;
         },
         R"(failed to write sentinel file "<home>/last-seen-version.json": )"
         R"(Os { code: 21, kind: IsADirectory, message: "Is a directory" })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const primer::ScenarioHome home;
        const fs::path target = c.target(home.path());
        // Catches the failure and keeps its message, so that the test can compare it. It is empty
        // when the write reported no failure, which is why it is checked before it is used.
        std::optional<std::string> message =
            failure_message_of([&] { primer::write_sentinel_file(target, "9.9.9"); });
        ASSERT_TRUE(message);
        const std::string home_text = home.path().string();
        // The home's path differs from run to run, so it is replaced by the placeholder before
        // comparing. Only the first occurrence is replaced, which is enough because each expected
        // message names the path once. For a missing directory the part after the home, /missing,
        // stays in the text and is compared too.
        if (const auto at = message->find(home_text); at != std::string::npos) {
            message->replace(at, home_text.size(), "<home>");
        }
        // If the message did not contain the path, nothing was replaced, and this comparison fails
        // and prints the message as it was.
        EXPECT_EQ(*message, c.message);
    }
}

}  // namespace
