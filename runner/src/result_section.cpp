/*
 * Writes the end of a console run: a section for a group of finished tests, and the summary with
 * verdict and counts. Both start with a line feed, which sets them off from whatever was printed
 * before.
 */
#include "result_section.hpp"

#include <algorithm>
#include <string>

#include "console_emit.hpp"
#include "console_lines.hpp"
#include "testrun/utf8.hpp"

namespace testrun {

// Outputs keep the order of the entries, while the names are sorted afterwards in a separate list.
// With no entries the heading is still written twice.
void write_result_section(ReportOutput& output, std::string_view heading,
                          const std::vector<CompletedTest>& entries) {
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    std::string outputs;
    for (const CompletedTest& entry : entries) {
        names.push_back(entry.descriptor->name);
        // A test that printed nothing is still named in the list but gets no output block.
        if (entry.output.empty()) continue;
        outputs += "---- ";
        outputs += entry.descriptor->name;
        outputs += " stdout ----\n";
        outputs += decode_lossy(entry.output);
        outputs += "\n";
    }
    std::string heading_line = "\n";
    heading_line += heading;
    heading_line += ":\n";
    emit_plain(output, heading_line);
    if (!outputs.empty()) {
        // Leaves a blank line between the heading and the first output block.
        outputs.insert(0, "\n");
        emit_plain(output, outputs);
    }
    emit_plain(output, heading_line);
    std::sort(names.begin(), names.end());
    for (std::string_view name : names) {
        std::string line = "    ";
        line += name;
        line += "\n";
        emit_plain(output, line);
    }
}

void write_summary_line(ReportOutput& output, bool use_colour, const RunState& state) {
    emit_plain(output, "\ntest result: ");
    // Only failures decide the verdict, so a run in which every test was ignored or filtered out
    // still says "ok".
    if (state.failed == 0) {
        emit_colored(output, use_colour, "ok", COLOUR_GREEN);
    } else {
        emit_colored(output, use_colour, "FAILED", COLOUR_RED);
    }
    std::string text = ". " + std::to_string(state.passed) + " passed; " +
                       std::to_string(state.failed) + " failed; " +
                       std::to_string(state.ignored) + " ignored; " +
                       std::to_string(state.measured) + " measured; " +
                       std::to_string(state.filtered_out) + " filtered out";
    if (state.exec_time) text += "; finished in " + format_seconds(*state.exec_time, 2) + "s";
    text += "\n\n";
    emit_plain(output, text);
}

}  // namespace testrun
