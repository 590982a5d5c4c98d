// json_escape and the JSON event lines over arbitrary texts: whatever a test
// is called, notes or prints, a JSON reader reads back exactly the text the
// line stands for (captured output after lossy decoding).
//
// Input: one control byte (outcome kind, show-output, run time), then name,
// note and captured output separated by NUL bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "reference_utf8.hpp"
#include "reports/json_report.hpp"
#include "testrun/records.hpp"
#include "testrun/report_output.hpp"
#include "text/json_text.hpp"

namespace {

using Kind = testrun::TestOutcome::Kind;
constexpr Kind KINDS[] = {Kind::Passed, Kind::Failed, Kind::FailedWithMessage, Kind::Ignored,
                          Kind::TimeLimitExceeded};

// Cuts the text before the first NUL off the front of `rest` and moves `rest` past that NUL: from
// "a\0b\0c" it returns "a" and leaves "b\0c". Without a NUL the whole of `rest` is the piece and
// `rest` becomes empty, so later calls give empty pieces.
std::string_view take_piece(std::string_view& rest) {
    const auto end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return piece;
}

// With exceptions off, a failed parse comes back as a discarded value, so it has to be asked for.
nlohmann::json parse_line(std::string_view line) {
    const auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    fuzzref::require(!value.is_discarded() && value.is_object(), "event line is not a JSON object");
    return value;
}

void check_escape(std::string_view raw) {
    const std::string escaped = testrun::json_escape(raw);
    for (const char c : escaped) {
        // A plain char can be signed, and the bytes of a multi-byte character would then compare
        // as negative and fail the range test.
        const auto byte = static_cast<unsigned char>(c);
        fuzzref::require(byte >= 0x20 && byte != 0x7F, "control byte left unescaped");
    }
    // Valid text reads back exactly; json_escape leaves UTF-8 repair to callers.
    const std::string text = fuzzref::decode(raw);
    // json_escape gives only the inside of a string literal, so the quotes are added here; a quote
    // or backslash it left bare would break the parse or change the value.
    const auto value =
        nlohmann::json::parse("\"" + testrun::json_escape(text) + "\"", nullptr, false);
    fuzzref::require(value.is_string() && value.get<std::string>() == text,
                     "json_escape does not read back as the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned control = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Names and notes are text the runner made; captured output is any bytes.
    const std::string name = fuzzref::decode(take_piece(rest));
    const std::string note = fuzzref::decode(take_piece(rest));
    // Being whatever follows the second NUL, the output may hold NUL bytes itself, which a piece
    // cut off before it cannot.
    const std::string_view output = rest;

    check_escape(output);

    // The low three bits give 0 to 7 for five kinds, so 5, 6 and 7 wrap to the first three:
    // control 0x0F gives 7 % 5 = 2, FailedWithMessage, with show_output set.
    const Kind kind = KINDS[(control & 0x07u) % std::size(KINDS)];
    const bool show_output = (control & 0x08u) != 0;
    const bool timed = (control & 0x10u) != 0;

    testrun::TestDescriptor test{};
    test.name = name;
    test.category = testrun::TestCategory::Integration;
    // Set whatever the kind, so an Ignored test occurs with and without a reason, and a Passed one
    // with a reason must still print no message.
    if ((control & 0x20u) != 0) test.ignore_reason = note;
    testrun::TestOutcome outcome{kind, kind == Kind::FailedWithMessage ? note : std::string()};
    testrun::RunState state{};
    state.show_output = show_output;
    state.total = 1;

    std::string written;
    testrun::JsonReport report(testrun::string_output(written));
    report.on_run_start(1, std::nullopt);
    report.on_test_start(test);
    report.on_test_result(
        test, outcome, timed ? std::optional(std::chrono::nanoseconds(42'000'000)) : std::nullopt,
        output, state);
    state.failed = outcome.is_failure() ? 1 : 0;
    state.exec_time = std::chrono::nanoseconds(1'500'000'000);
    report.on_run_finish(state);

    std::vector<std::string_view> lines;
    std::string_view all = written;
    while (!all.empty()) {
        const auto end = all.find('\n');
        fuzzref::require(end != std::string_view::npos, "event line without its line feed");
        lines.push_back(all.substr(0, end));
        all.remove_prefix(end + 1);
    }
    // One line per callback, in call order: run start, test start, result, run finish. A raw line
    // feed let through from a name, note or output would raise the count.
    fuzzref::require(lines.size() == 4, "expected four event lines");
    fuzzref::require(parse_line(lines[1]).at("name") == name, "started line: name differs");

    const nlohmann::json result = parse_line(lines[2]);
    fuzzref::require(result.at("name") == name, "result line: name differs");
    // A passed test's output appears only on request; for the other kinds non-empty output must
    // appear, a timed-out test's included.
    const bool shows_output = !output.empty() && (kind != Kind::Passed || show_output);
    fuzzref::require(result.contains("stdout") == shows_output, "stdout member present wrongly");
    if (shows_output) {
        fuzzref::require(result.at("stdout") == fuzzref::decode(output),
                         "stdout does not read back as the decoded output");
    }
    // An empty note still counts: a FailedWithMessage result must carry a message member holding
    // the empty string.
    if (kind == Kind::FailedWithMessage || (kind == Kind::Ignored && test.ignore_reason)) {
        fuzzref::require(result.at("message") == note, "message does not read back as the note");
    } else {
        fuzzref::require(!result.contains("message"), "message member present wrongly");
    }
    fuzzref::require(result.contains("exec_time") == timed, "exec_time present wrongly");
    parse_line(lines[0]);
    parse_line(lines[3]);
    return 0;
}
