// The JUnit document around arbitrary names, notes and captured output: libxml2
// parses it strictly (no recovery), and reads back each text as the report's
// documented repair of it: lossy UTF-8 decoding, a control character XML 1.0
// forbids shown as its control picture (U+2400 + byte), U+FFFE and U+FFFF as
// U+FFFD. Line feeds and carriage returns survive as character references.
//
// Input: one control byte per test (up to three tests), then for each test its
// name, note and captured output separated by NUL bytes.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reference_utf8.hpp"
#include "reports/junit_report.hpp"
#include "testrun/records.hpp"
#include "testrun/report_output.hpp"

namespace {

using Kind = testrun::TestOutcome::Kind;
constexpr Kind KINDS[] = {Kind::Passed, Kind::Failed, Kind::FailedWithMessage, Kind::Ignored,
                          Kind::TimeLimitExceeded};
constexpr std::size_t MAX_TESTS = 3;

// Works on code points rather than bytes, so malformed input is already U+FFFD when the loop sees
// it. Tab, line feed and carriage return stay, since XML 1.0 allows them.
std::string repaired(std::string_view bytes) {
    std::vector<char32_t> points = fuzzref::decode_code_points(bytes);
    for (char32_t& point : points) {
        if (point < 0x20 && point != '\t' && point != '\n' && point != '\r') {
            // An escape byte 0x1B becomes 0x241B, and NUL becomes 0x2400.
            point += 0x2400;
        } else if (point == 0xFFFE || point == 0xFFFF) {
            point = 0xFFFD;
        }
    }
    return fuzzref::encode(points);
}

std::string_view take_piece(std::string_view& rest) {
    const auto end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return piece;
}

struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XmlFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

// xmlGetProp answers null for a missing attribute and an empty string for an empty one, so the two
// are told apart here.
std::string attribute(xmlNode* node, const char* name) {
    const std::unique_ptr<xmlChar, XmlFree> value(
        xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    fuzzref::require(value != nullptr, "attribute missing");
    return reinterpret_cast<const char*>(value.get());
}

std::string content(xmlNode* node) {
    const std::unique_ptr<xmlChar, XmlFree> value(xmlNodeGetContent(node));
    return value ? reinterpret_cast<const char*>(value.get()) : "";
}

// Looks at direct children only and returns the first match, or null. The node belongs to the
// document and must not outlive it.
xmlNode* child_named(xmlNode* parent, std::string_view name) {
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(child->name)) {
            return child;
        }
    }
    return nullptr;
}

struct Case {
    testrun::TestDescriptor test{};
    testrun::TestOutcome outcome{};
    std::string name;
    std::string output;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The same byte gives the count and, in its top bit, show_output: 0x80 is 128, and 128 % 3 =
    // 2, so three tests with output shown.
    const std::size_t count = 1 + data[0] % MAX_TESTS;
    // Needs the first byte and one control byte per test; without this, size - 1 - count below
    // could wrap round. Empty texts are accepted.
    if (size < 1 + count) return 0;
    const bool show_output = (data[0] & 0x80u) != 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

    // Stable addresses: the report keeps pointers to the descriptors.
    std::vector<Case> cases(count);
    testrun::RunState state{};
    state.total = count;
    state.show_output = show_output;
    for (std::size_t i = 0; i < count; ++i) {
        Case& c = cases[i];
        const unsigned control = data[1 + i];
        c.name = std::string(take_piece(rest));
        // Taken even when the kind has no use for it, so that the pieces after it stay in step.
        const std::string note(take_piece(rest));
        // The last test takes all that is left, so its output may hold NUL bytes; an earlier one
        // ends at the next NUL.
        c.output = std::string(i + 1 == count ? rest : take_piece(rest));
        // The whole byte is reduced here, not just its low bits: 0x12 is 18, and 18 % 5 = 3 gives
        // Ignored, while its bit 0x10 also makes the category Unknown.
        const Kind kind = KINDS[control % std::size(KINDS)];
        c.outcome = {kind, kind == Kind::FailedWithMessage ? note : std::string()};
        c.test.name = c.name;
        c.test.category = (control & 0x10u) != 0 ? testrun::TestCategory::Unknown
                                                 : testrun::TestCategory::Integration;
    }

    std::string written;
    testrun::JunitReport report(testrun::string_output(written));
    report.on_run_start(count, std::nullopt);
    for (const Case& c : cases) {
        report.on_test_result(c.test, c.outcome, std::nullopt, c.output, state);
        // Each case raises exactly one counter, after its own result is reported, so the counts
        // are complete when on_run_finish gets the state.
        if (c.outcome.kind == Kind::Ignored) {
            ++state.ignored;
        } else if (c.outcome.is_failure()) {
            ++state.failed;
        } else {
            ++state.passed;
        }
    }
    report.on_run_finish(state);

    // The first line feed must be the last byte, so one inside a text can only appear as a
    // character reference.
    fuzzref::require(written.find('\n') == written.size() - 1, "document is not one line");
    // No recovery flag is given, so a document that is not well formed yields null. The flags keep
    // the parser off the network and silent.
    const std::unique_ptr<xmlDoc, XmlDocFree> doc(
        xmlReadMemory(written.data(), static_cast<int>(written.size()), "junit.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    fuzzref::require(doc != nullptr, "libxml2 refuses the document");
    xmlNode* suites = xmlDocGetRootElement(doc.get());
    fuzzref::require(suites != nullptr, "no root element");
    xmlNode* suite = child_named(suites, "testsuite");
    fuzzref::require(suite != nullptr, "no testsuite element");

    // One cursor moves forward through the suite, so testcase elements must come in the order the
    // results were reported. An ignored case does not move it: an element written for one would be
    // matched against the next case.
    xmlNode* element = suite->children;
    for (const Case& c : cases) {
        if (c.outcome.kind == Kind::Ignored) continue;
        while (element != nullptr &&
               (element->type != XML_ELEMENT_NODE ||
                std::string_view("testcase") != reinterpret_cast<const char*>(element->name))) {
            element = element->next;
        }
        fuzzref::require(element != nullptr, "testcase element missing");
        // An XML parser turns a raw line feed or tab in an attribute into a space, so names
        // holding them match only if they were written as references.
        fuzzref::require(attribute(element, "name") == repaired(c.name),
                         "name attribute does not read back as the repaired name");
        xmlNode* out = child_named(element, "system-out");
        // A timed-out test must have no system-out even when it printed something; a passed one
        // has it only with show_output.
        const bool has_output = !c.output.empty() && c.outcome.kind != Kind::TimeLimitExceeded &&
                                (c.outcome.kind != Kind::Passed || show_output);
        fuzzref::require((out != nullptr) == has_output, "system-out present wrongly");
        if (has_output) {
            fuzzref::require(content(out) == repaired(c.output),
                             "system-out does not read back as the repaired output");
        }
        if (c.outcome.kind == Kind::FailedWithMessage) {
            xmlNode* failure = child_named(element, "failure");
            fuzzref::require(failure != nullptr, "failure element missing");
            fuzzref::require(attribute(failure, "message") == repaired(c.outcome.note),
                             "failure message does not read back as the repaired note");
        }
        element = element->next;
    }
    return 0;
}
