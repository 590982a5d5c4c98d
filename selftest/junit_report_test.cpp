// The JUnit document: golden documents for every element form and category,
// the CDATA and attribute texts, and that every document — also for hostile
// names, notes and outputs — is well-formed XML that a real parser reads back
// as the text the test produced, after the documented repairs.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "reports/junit_report.hpp"
#include "support/golden.hpp"
#include "testrun/report_output.hpp"
#include "text/xml_text.hpp"

namespace {

using namespace std::chrono_literals;
using testrun::JunitReport;
using testrun::RunState;
using testrun::TestCategory;
using testrun::TestDescriptor;
using testrun::TestOutcome;
using Kind = TestOutcome::Kind;

// Stand-ins the repairs put in place of what XML cannot carry.
constexpr std::string_view PICTURE_ESC = "\xe2\x90\x9b";  // U+241B
// The encoding follows from the byte value: U+2400 is the bytes e2 90 80, and a control byte n has
// its picture at U+2400 + n, so the last byte becomes 0x80 + n.
constexpr std::string_view PICTURE_NUL = "\xe2\x90\x80";  // U+2400
constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";  // U+FFFD

// ---- What a real XML parser reads from a document ----

struct ParsedCase {
    // An attribute that is absent is stored here as an empty string, so a missing name and an
    // empty one look alike to the tests.
    std::string classname, name, time;
    // These stay optional to tell an absent attribute or element from an empty one; comparing an
    // empty optional with a string fails, so an equality check also proves presence.
    std::optional<std::string> failure_type, failure_message, system_out;
};

// Counts are kept as the attribute text, so a test compares them with std::to_string and would
// notice odd formatting such as padding.
struct ParsedDocument {
    std::string failures, tests, skipped;
    std::vector<ParsedCase> cases;
};

// Returns nullopt when the attribute is absent. libxml2 hands out an allocated copy with the
// references already decoded, so it is copied into a std::string and must be released with
// xmlFree.
std::optional<std::string> attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

// Joins the text, CDATA sections and character references below the node into one string. That is
// what lets output split over several sections compare as a single text.
std::string content(xmlNode* node) {
    xmlChar* value = xmlNodeGetContent(node);
    std::string text = value == nullptr ? "" : reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text;
}

// The type check comes first because sibling lists also hold text nodes, which must never be taken
// for elements. The node must not be null.
bool named(const xmlNode* node, std::string_view name) {
    return node->type == XML_ELEMENT_NODE && reinterpret_cast<const char*>(node->name) == name;
}

// Parses `text` as XML 1.0, failing the test with the parser's message when it
// is not well-formed.
std::optional<ParsedDocument> parse_junit(const std::string& text) {
    // Without the recover option libxml2 returns null for a document that is not well-formed. The
    // flags forbid network access and keep the parser from printing, so the message is fetched
    // from xmlGetLastError instead.
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "junit.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        const xmlError* error = xmlGetLastError();
        ADD_FAILURE() << "not well-formed: " << (error && error->message ? error->message : "?")
                      << "\n"
                      << text;
        return std::nullopt;
    }
    ParsedDocument parsed;
    xmlNode* suites = xmlDocGetRootElement(doc);
    EXPECT_TRUE(named(suites, "testsuites"));
    // Cases accumulate over the suites while the counts are overwritten, so with more than one
    // testsuite the counts of the last one would remain.
    for (xmlNode* suite = suites->children; suite != nullptr; suite = suite->next) {
        if (!named(suite, "testsuite")) continue;
        parsed.failures = attribute(suite, "failures").value_or("");
        parsed.tests = attribute(suite, "tests").value_or("");
        parsed.skipped = attribute(suite, "skipped").value_or("");
        for (xmlNode* element = suite->children; element != nullptr; element = element->next) {
            if (!named(element, "testcase")) continue;
            ParsedCase c{attribute(element, "classname").value_or(""),
                         attribute(element, "name").value_or(""),
                         attribute(element, "time").value_or(""),
                         {},
                         {},
                         {}};
            for (xmlNode* child = element->children; child != nullptr; child = child->next) {
                if (named(child, "failure")) {
                    // Type and message are read only inside a failure element, so a passed case
                    // leaves both empty. The message went through attribute normalisation, in
                    // which a raw line feed, carriage return or tab turns into a space; these
                    // survive only when written as references.
                    c.failure_type = attribute(child, "type");
                    c.failure_message = attribute(child, "message");
                } else if (named(child, "system-out")) {
                    c.system_out = content(child);
                }
            }
            parsed.cases.push_back(std::move(c));
        }
    }
    // The nodes die with the document, which is possible here because the parsed fields are
    // std::string copies.
    xmlFreeDoc(doc);
    return parsed;
}

// to_cdata inside a minimal element, read back by the parser.
std::optional<std::string> read_back_cdata(std::string_view output) {
    // The root element is needed because character references and CDATA sections are not allowed
    // outside one. Parsing also normalises raw CR LF and lone CR to LF, so a carriage return comes
    // back only if to_cdata wrote it as a reference.
    const std::string text = "<r>" + testrun::to_cdata(output) + "</r>";
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "cdata.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return std::nullopt;
    std::string read = content(xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    return read;
}

// ---- Running the report ----

struct Result {
    // Not owned: the descriptor must outlive the run. The ones used here are constexpr objects
    // with static storage.
    const TestDescriptor* test;
    TestOutcome outcome;
    std::optional<std::chrono::nanoseconds> run_time;
    std::string output;
};

// The order total, failed, ignored matters, because the tests fill this with bare braces such as
// {2, 0, 1}.
struct Counts {
    std::size_t total = 0, failed = 0, ignored = 0;
};

// Drives a report through the whole call order: run start, then start and result for each test,
// then finish. The counts are taken from the caller and not derived from the results, so the two
// must be kept in step by hand. `success`, when given, receives what on_run_finish returned.
std::string run_document(const std::vector<Result>& results, Counts counts, bool show_output,
                         bool* success = nullptr) {
    std::string text;
    // The report writes into `text`, which is declared first so that it outlives the report.
    JunitReport report(testrun::string_output(text));
    RunState state;
    state.show_output = show_output;
    report.on_run_start(counts.total, std::nullopt);
    for (const Result& r : results) {
        report.on_test_start(*r.test);
        report.on_test_result(*r.test, r.outcome, r.run_time, r.output, state);
    }
    // The totals are set only after the loop, so during on_test_result the state carries nothing
    // but show_output beyond its defaults.
    state.total = counts.total;
    state.failed = counts.failed;
    state.ignored = counts.ignored;
    // The subtraction is unsigned: failed plus ignored must not exceed total or the result wraps.
    // {2, 0, 1} gives one passed.
    state.passed = counts.total - counts.failed - counts.ignored;
    // A fixed duration keeps the golden documents independent of the clock.
    state.exec_time = 1s;
    const bool ok = report.on_run_finish(state);
    if (success != nullptr) *success = ok;
    return text;
}

constexpr TestDescriptor SCENARIO{.name = "echo_five", .category = TestCategory::Integration};
constexpr TestDescriptor FIRST{.name = "alpha_one", .category = TestCategory::Integration};
constexpr TestDescriptor IGNORED{.name = "needs_network",
                                 .ignored = true,
                                 .ignore_reason = "offline",
                                 .category = TestCategory::Integration};
// A unit name splits at its last "::", so this one belongs to class "runner::options" with the
// test name "parses_threads".
constexpr TestDescriptor UNIT_NESTED{.name = "runner::options::parses_threads",
                                     .category = TestCategory::Unit};
constexpr TestDescriptor UNIT_TOP{.name = "top_level", .category = TestCategory::Unit};
// The blanks around the name are deliberate input: class and test name of a doc test are trimmed,
// as ByCategory below checks in detail.
constexpr TestDescriptor DOC{.name = "  src/lib.rs - Widget::new (line 12)  ",
                             .category = TestCategory::Doc};
// The "::" must not split this name, since only unit tests take their class from the path.
constexpr TestDescriptor UNKNOWN{.name = "a::b", .category = TestCategory::Unknown};

// Begins with a line feed and contains quotes, so reading it back also covers an empty first line
// and characters that need no escaping inside CDATA.
constexpr std::string_view NOTICE =
    "\nthread 'echo_five' (4242) stopped at tests/primer_first_run.cpp:88:5:\n"
    "hook printed an envelope although the sentinel exists; got: {\"a\":1}\n";

struct DocumentCase {
    const char* golden;
    std::vector<Result> results;
    Counts counts;
    bool show_output;
};

// Every element form, each in a document of its own.
std::vector<DocumentCase> document_cases() {
    // In each result, `{}` in third place means no measured run time. passed.xml and
    // passed_output.xml both carry output but differ in show_output, while the failed cases carry
    // output with it off. Counts are written by hand: ignored_absent.xml lists one passed and one
    // ignored test, hence {2, 0, 1}.
    return {
        {"passed.xml",
         {{&SCENARIO, {Kind::Passed}, 42ms, "hidden without show-output\n"}},
         {1, 0, 0},
         false},
        {"passed_output.xml",
         {{&SCENARIO, {Kind::Passed}, 42ms, "hello\nworld\n"}},
         {1, 0, 0},
         true},
        {"passed_no_output_show_output.xml",
         {{&SCENARIO, {Kind::Passed}, {}, ""}},
         {1, 0, 0},
         true},
        {"failed_output.xml",
         {{&SCENARIO, {Kind::Failed}, 125ms, std::string(NOTICE)}},
         {1, 1, 0},
         false},
        {"failed_no_output.xml", {{&SCENARIO, {Kind::Failed}, {}, ""}}, {1, 1, 0}, false},
        {"failed_note.xml",
         {{&SCENARIO, {Kind::FailedWithMessage, "test did not fail as expected"}, {}, ""}},
         {1, 1, 0},
         false},
        {"failed_note_output.xml",
         {{&SCENARIO, {Kind::FailedWithMessage, "test did not fail as expected"}, 2s, "said\n"}},
         {1, 1, 0},
         false},
        {"time_limit.xml",
         {{&SCENARIO, {Kind::TimeLimitExceeded}, 1500ms, "never shown\n"}},
         {1, 1, 0},
         true},
        {"ignored_absent.xml",
         {{&FIRST, {Kind::Passed}, {}, ""}, {&IGNORED, {Kind::Ignored}, {}, ""}},
         {2, 0, 1},
         false},
        {"empty_run.xml", {}, {0, 0, 0}, false},
        {"categories.xml",
         {{&UNIT_NESTED, {Kind::Passed}, {}, ""},
          {&UNIT_TOP, {Kind::Passed}, {}, ""},
          {&DOC, {Kind::Passed}, {}, ""},
          {&UNKNOWN, {Kind::Passed}, {}, ""},
          {&FIRST, {Kind::Passed}, {}, ""}},
         {5, 0, 0},
         false},
        {"cdata_passes.xml",
         {{&SCENARIO, {Kind::Failed}, {}, "a]]>b<?xml?>\n\nc\n"}},
         {1, 1, 0},
         false},
    };
}

// The golden comparison pins the exact bytes, and the parse checks independently that those bytes
// are XML, so a golden file updated with a malformed document would still fail.
TEST(JunitDocument, EachElementFormMatchesGoldenAndParses) {
    for (const DocumentCase& c : document_cases()) {
        SCOPED_TRACE(c.golden);
        bool success = false;
        const std::string document = run_document(c.results, c.counts, c.show_output, &success);
        selftest::expect_golden("machine/" + std::string(c.golden), document);
        // Ignored tests do not spoil the run: {2, 0, 1} is expected to succeed, {1, 1, 0} is not.
        EXPECT_EQ(success, c.counts.failed == 0);
        // find returns the first line feed, so it equals the last position only if no other
        // exists. Line feeds in captured output therefore have to appear as &#xA; references.
        EXPECT_EQ(document.find('\n'), document.size() - 1) << "one line, ended by its only LF";
        const auto parsed = parse_junit(document);
        // A failed assertion leaves the test at once, skipping the remaining cases; it guards the
        // dereferences below.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->tests, std::to_string(c.counts.total));
        EXPECT_EQ(parsed->failures, std::to_string(c.counts.failed));
        EXPECT_EQ(parsed->skipped, std::to_string(c.counts.ignored));
    }
}

// The parser reads back the failure notice line by line from the CDATA.
TEST(JunitDocument, ParserReadsBackCapturedOutputOfAFailure) {
    const auto parsed = parse_junit(
        run_document({{&SCENARIO, {Kind::Failed}, {}, std::string(NOTICE)}}, {1, 1, 0}, false));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->cases.size(), 1U);
    EXPECT_EQ(parsed->cases[0].system_out, NOTICE);
    EXPECT_EQ(parsed->cases[0].failure_type, "assert");
}

// Hostile texts: terminal colours, NUL, CDATA terminators, CR, invalid UTF-8,
// non-characters in the output; XML-reserved characters and line breaks in
// names and notes.
TEST(JunitDocument, HostileNamesNotesAndOutputStayWellFormedAndReadBack) {
    using namespace std::string_literals;
    // The name mixes reserved characters with a line feed, a tab and an escape byte: the first two
    // groups must come back unchanged, the last as its picture.
    static constexpr TestDescriptor HOSTILE{.name = "a&b<c>\"d\ne\tf\x1b",
                                            .category = TestCategory::Unknown};
    // Both halves around "::" hold reserved characters, so class and test name are each checked
    // for escaping.
    static constexpr TestDescriptor HOSTILE_UNIT{.name = "x<y>::z&w",
                                                 .category = TestCategory::Unit};
    // The `s` suffix makes the first operand a std::string, so that + concatenates and the NUL is
    // appended as a character; inside a plain literal it would end the text. ef bf be and ef bf bf
    // are well-encoded U+FFFE and U+FFFF, which XML 1.0 nevertheless forbids.
    const std::string output = "\x1b[31mred\x1b[0m"s + '\0' + "]]>\r\n\xff<?xml\t\x7f\xef\xbf\xbe" +
                               "\xef\xbf\xbf<![CDATA[\n]]]>\r\rend";
    // The lone ff byte gives one U+FFFD, and so does each three-byte non-character, not one per
    // byte. Tab, DEL, CR and the CDATA markers come back untouched.
    const std::string expected_output =
        std::string(PICTURE_ESC) + "[31mred" + std::string(PICTURE_ESC) + "[0m" +
        std::string(PICTURE_NUL) + "]]>\r\n" + std::string(REPLACEMENT) + "<?xml\t\x7f" +
        std::string(REPLACEMENT) + std::string(REPLACEMENT) + "<![CDATA[\n]]]>\r\rend";
    const std::string document =
        run_document({{&HOSTILE,
                       {Kind::FailedWithMessage, "note \"quoted\" & <tagged>\nsecond\rline\x01"},
                       {},
                       output},
                      {&HOSTILE_UNIT, {Kind::Failed}, {}, "\xc3\xa9t\xc3\xa9\n"}},
                     {2, 2, 0}, false);
    EXPECT_EQ(document.find('\n'), document.size() - 1);
    const auto parsed = parse_junit(document);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->cases.size(), 2U);
    EXPECT_EQ(parsed->cases[0].classname, "unknown");
    EXPECT_EQ(parsed->cases[0].name, "a&b<c>\"d\ne\tf" + std::string(PICTURE_ESC));
    // The byte 01 becomes e2 90 81, that is 0x80 + 1 in the last place. The line feed and carriage
    // return are real ones, which proves they were written as references.
    EXPECT_EQ(parsed->cases[0].failure_message,
              "note \"quoted\" & <tagged>\nsecond\rline\xe2\x90\x81");
    EXPECT_EQ(parsed->cases[0].system_out, expected_output);
    EXPECT_EQ(parsed->cases[1].classname, "x<y>");
    EXPECT_EQ(parsed->cases[1].name, "z&w");
    // Valid multi-byte UTF-8 passes through unrepaired.
    EXPECT_EQ(parsed->cases[1].system_out, "\xc3\xa9t\xc3\xa9\n");
}

// Every byte value, alone and next to each special sequence, survives the
// trip through CDATA: as itself, or as its documented stand-in.
TEST(JunitDocument, EveryByteReadsBackAsItselfOrItsStandIn) {
    // Computes the expected repair independently of the code under test. Escape, 0x1b, gives 0x80
    // + 0x1b = 0x9b and so e2 90 9b, the same bytes as PICTURE_ESC. Tab, LF and CR are exempt
    // because XML 1.0 allows them, and DEL falls through as itself.
    const auto stand_in = [](unsigned char byte) -> std::string {
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            return std::string("\xe2\x90") + static_cast<char>(0x80 + byte);
        }
        if (byte >= 0x80) return std::string(REPLACEMENT);  // a lone byte is never valid UTF-8
        return std::string(1, static_cast<char>(byte));
    };
    // The counter is wider than a byte on purpose: an unsigned char would wrap from 255 to 0 and
    // the loop would never end.
    for (unsigned value = 0; value < 256; ++value) {
        const auto byte = static_cast<unsigned char>(value);
        const std::string b(1, static_cast<char>(byte));
        // The byte touches both sides of the sequences, which creates overlaps: ']' makes "]]]>",
        // and a line feed after "\r" makes CR LF. A UTF-8 lead byte such as c3 stands before ASCII
        // and at the end of input, where it must be replaced without swallowing its neighbour.
        const std::string input = b + "]]>" + b + "<?" + b + "\n" + b + "\r" + b;
        const std::string s = stand_in(byte);
        const auto read = read_back_cdata(input);
        ASSERT_TRUE(read) << "byte " << value;
        EXPECT_EQ(*read, s + "]]>" + s + "<?" + s + "\n" + s + "\r" + s) << "byte " << value;
    }
}

// Views carry a length, so an input may contain NUL if built with an explicit size; from a bare
// literal the view would stop at the NUL.
struct TextCase {
    std::string_view input;
    std::string_view expected;
};

TEST(ToCdata, FourPassesThenWrap) {
    // A terminator is split after "]]", so "]]>" becomes one section ending in "]]" and another
    // starting with ">". "<?" is split between its two characters. A line break closes the
    // section, is written as a reference and opens a new one; between adjacent breaks no empty
    // section remains, but one at the start or end does, as "\n\n" shows. The literal holding
    // "b]]>" is separate because b is a hex digit and would extend the \x80 escape.
    const TextCase cases[] = {
        {"", "<![CDATA[]]>"},
        {"plain", "<![CDATA[plain]]>"},
        {"]]>", "<![CDATA[]]]]><![CDATA[>]]>"},
        {"x]]>y", "<![CDATA[x]]]]><![CDATA[>y]]>"},
        {"]]]>", "<![CDATA[]]]]]><![CDATA[>]]>"},
        {"<?", "<![CDATA[<]]><![CDATA[?]]>"},
        {"<?xml version?>", "<![CDATA[<]]><![CDATA[?xml version?>]]>"},
        {"a\nb\n", "<![CDATA[a]]>&#xA;<![CDATA[b]]>&#xA;<![CDATA[]]>"},
        {"\n\n", "<![CDATA[]]>&#xA;&#xA;<![CDATA[]]>"},
        {"\n", "<![CDATA[]]>&#xA;<![CDATA[]]>"},
        {"\na", "<![CDATA[]]>&#xA;<![CDATA[a]]>"},
        {"a\n\n\nb", "<![CDATA[a]]>&#xA;&#xA;&#xA;<![CDATA[b]]>"},
        {"]]>\n", "<![CDATA[]]]]><![CDATA[>]]>&#xA;<![CDATA[]]>"},
        {"\n]]>", "<![CDATA[]]>&#xA;<![CDATA[]]]]><![CDATA[>]]>"},
        {"\n<?", "<![CDATA[]]>&#xA;<![CDATA[<]]><![CDATA[?]]>"},
        // Carriage returns are kept as references like line feeds.
        {"a\r\nb", "<![CDATA[a]]>&#xD;&#xA;<![CDATA[b]]>"},
        // Output that itself looks like an empty section is text, not a pass's leftover.
        {"<![CDATA[\n", "<![CDATA[<![CDATA[]]>&#xA;<![CDATA[]]>"},
        {"tab\tdel\x7f", "<![CDATA[tab\tdel\x7f]]>"},
        {"\x1b[0m", "<![CDATA[\xe2\x90\x9b[0m]]>"},
        {std::string_view("a\0b", 3),
         "<![CDATA[a\xe2\x90\x80"
         "b]]>"},
        {"\x1f", "<![CDATA[\xe2\x90\x9f]]>"},
        {"\xff", "<![CDATA[\xef\xbf\xbd]]>"},
        {"\xef\xbf\xbe\xef\xbf\xbf", "<![CDATA[\xef\xbf\xbd\xef\xbf\xbd]]>"},
        {"\xef\xbf\xbd\xe2\x82\xac", "<![CDATA[\xef\xbf\xbd\xe2\x82\xac]]>"},
    };
    for (const TextCase& c : cases) {
        // PrintToString escapes control bytes, which keeps a failing input readable in the log.
        EXPECT_EQ(testrun::to_cdata(c.input), c.expected) << testing::PrintToString(c.input);
    }
}

TEST(XmlAttributeValue, EscapesReservedCharactersAndLineBreaks) {
    // An apostrophe stays as it is, which is legal in a value delimited by double quotes. The last
    // case shows that escaping is not idempotent: "&amp;" gains a second level, so a text must be
    // passed through exactly once.
    const TextCase cases[] = {
        {"echo_five", "echo_five"},
        {"a&b", "a&amp;b"},
        {"<tag>", "&lt;tag&gt;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it's"},
        {"one\ntwo", "one&#xA;two"},
        {"cr\rtab\t", "cr&#xD;tab&#x9;"},
        {"\x1b", "\xe2\x90\x9b"},
        {"\xc3\xa9\xff", "\xc3\xa9\xef\xbf\xbd"},
        {"&amp;", "&amp;amp;"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(testrun::xml_attribute_value(c.input), c.expected)
            << testing::PrintToString(c.input);
    }
}

TEST(JunitClassAndName, ByCategory) {
    struct Case {
        std::string_view name;
        TestCategory category;
        std::string_view classname, test_name;
    };
    // Only unit names split at "::", at the last one, and a name without it gets the fixed
    // top-level class. Doc names split at the dash between path and item with blanks trimmed on
    // both sides, and the "::" in "Widget::new" stays in the test name.
    const Case cases[] = {
        {"echo_five", TestCategory::Integration, "integration", "echo_five"},
        {"a::b", TestCategory::Integration, "integration", "a::b"},
        {"runner::options::parses", TestCategory::Unit, "runner::options", "parses"},
        {"mod::t", TestCategory::Unit, "mod", "t"},
        {"top_level", TestCategory::Unit, testrun::UNIT_TOP_LEVEL_CLASS, "top_level"},
        {"src/lib.rs - Widget::new (line 12)", TestCategory::Doc, "src/lib.rs",
         "Widget::new (line 12)"},
        {"  spaced  -  out  ", TestCategory::Doc, "spaced", "out"},
        {"a::b", TestCategory::Unknown, "unknown", "a::b"},
    };
    for (const Case& c : cases) {
        const auto [classname, name] = testrun::junit_class_and_name(c.name, c.category);
        EXPECT_EQ(classname, c.classname) << c.name;
        EXPECT_EQ(name, c.test_name) << c.name;
    }
}

// Records every call, so a test sees when the document's pieces are written.
class RecordingOutput final : public testrun::ReportOutput {
public:
    // The report takes ownership of the recorder, so results are kept in variables of the test
    // through references. Those variables must outlive the report.
    explicit RecordingOutput(std::string& written, int& flushes)
        : written_(written), flushes_(flushes) {}
    void write(std::string_view bytes) override { written_ += bytes; }
    void flush() override { ++flushes_; }

private:
    std::string& written_;
    int& flushes_;
};

// Follows one failing test through the calls and inspects the output between them, which
// run_document cannot do because it returns only the finished text.
TEST(JunitDocument, DeclarationAtStartEverythingElseAtFinishFromACopyOfTheOutput) {
    std::string written;
    int flushes = 0;
    JunitReport report(std::make_unique<RecordingOutput>(written, flushes));
    RunState state;
    report.on_run_start(1, 99);
    EXPECT_EQ(written, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    EXPECT_EQ(flushes, 1);
    std::string output = "first\n";
    report.on_test_start(SCENARIO);
    // A timeout notice is not a result: the parsed document must still hold exactly one case for
    // this test.
    report.on_test_timeout(SCENARIO);
    report.on_test_result(SCENARIO, {Kind::Failed}, std::nullopt, output, state);
    // Overwrites the caller's buffer before the document is finished. A report that had kept only
    // a view would now write this text, or read freed memory if the string had reallocated.
    output.assign("changed after the result");
    EXPECT_EQ(written, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>") << "written before the finish";
    state.total = 1;
    state.failed = 1;
    // One failed test makes the finish return false, and the finish adds exactly one flush to the
    // one made at the start.
    EXPECT_FALSE(report.on_run_finish(state));
    EXPECT_EQ(flushes, 2);
    const auto parsed = parse_junit(written);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->cases.size(), 1U);
    EXPECT_EQ(parsed->cases[0].system_out, "first\n");
}

}  // namespace
