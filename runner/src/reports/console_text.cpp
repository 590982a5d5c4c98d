/*
 * Builds the text shared by the console styles and sends it through emit_plain and emit_colored,
 * which both flush after writing. The larger functions first assemble strings in memory and then
 * emit them piece by piece, so the order of the emit calls is the order on screen.
 */
#include "reports/console_text.hpp"

#include <algorithm>

#include "testrun/utf8.hpp"

namespace testrun {

void emit_plain(ReportOutput& output, std::string_view text) {
    output.write(text);
    output.flush();
}

void emit_colored(ReportOutput& output, bool use_colour, std::string_view word, unsigned colour) {
    if (use_colour && output.is_color_terminal()) {
        output.set_foreground(colour);
        output.write(word);
        // Has to follow the word directly, or the colour would carry on into the text written
        // next.
        output.reset_colour();
    } else {
        output.write(word);
    }
    output.flush();
}

void write_run_header(ReportOutput& output, std::size_t total,
                      std::optional<std::uint64_t> shuffle_seed) {
    std::string text = "\nrunning " + std::to_string(total) + (total == 1 ? " test" : " tests");
    if (shuffle_seed) text += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
    text += "\n";
    emit_plain(output, text);
}

void write_timeout_notice(ReportOutput& output, const TestDescriptor& test) {
    std::string text = "test ";
    text += test.name;
    text += " has been running for over 60 seconds\n";
    emit_plain(output, text);
}

void write_listing_line(ReportOutput& output, const TestDescriptor& test, std::string_view kind) {
    std::string text(test.name);
    text += ": ";
    text += kind;
    text += "\n";
    emit_plain(output, text);
}

// Counts in units of the last printed digit. For 2,045,000,000 ns and 2 decimals, unit is
// 10,000,000 and scale 100; adding half a unit gives 205 ticks, which print as "2", "." and "05".
// Decimals must not exceed 9, because a tenth division would make unit zero.
std::string format_seconds(std::chrono::nanoseconds duration, unsigned decimals) {
    // Integer arithmetic so that the printed digits never depend on floating
    // point rounding.
    std::uint64_t unit = 1'000'000'000;
    std::uint64_t scale = 1;
    for (unsigned i = 0; i < decimals; ++i) {
        unit /= 10;
        scale *= 10;
    }
    // Negative durations count as zero; cast directly, they would become huge unsigned values.
    const auto count =
        duration.count() < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(duration.count());
    const std::uint64_t ticks = (count + unit / 2) / unit;
    std::string text = std::to_string(ticks / scale);
    if (decimals > 0) {
        std::string fraction = std::to_string(ticks % scale);
        text += ".";
        // Restores the leading zeros that to_string drops: a remainder of 5 with 2 decimals
        // becomes "05".
        text.append(decimals - fraction.size(), '0');
        text += fraction;
    }
    return text;
}

void write_result_section(ReportOutput& output, std::string_view heading,
                          const std::vector<CompletedTest>& entries) {
    // Views into the descriptors' names, which must stay alive until the last line is written.
    // Only this list is sorted; the outputs keep the order of the entries.
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    std::string outputs;
    for (const CompletedTest& entry : entries) {
        names.push_back(entry.descriptor->name);
        // The name is already recorded, so a test without output still appears in the closing
        // list.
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
        outputs.insert(0, "\n");
        emit_plain(output, outputs);
    }
    // The heading comes a second time to introduce the name list; when no entry has output, the
    // two headings follow each other directly.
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
    // The line goes out in three parts so that only the verdict word is coloured.
    emit_plain(output, "\ntest result: ");
    if (state.failed == 0) {
        emit_colored(output, use_colour, "ok", COLOUR_GREEN);
    } else {
        emit_colored(output, use_colour, "FAILED", COLOUR_RED);
    }
    std::string text = ". " + std::to_string(state.passed) + " passed; " +
                       std::to_string(state.failed) + " failed; " + std::to_string(state.ignored) +
                       " ignored; " + std::to_string(state.measured) + " measured; " +
                       std::to_string(state.filtered_out) + " filtered out";
    if (state.exec_time) text += "; finished in " + format_seconds(*state.exec_time, 2) + "s";
    text += "\n\n";
    emit_plain(output, text);
}

}  // namespace testrun
