/*
 * Builds each report line as one complete string and hands it to emit_plain, so a line goes out in
 * a single write and flush. format_seconds stands apart: it only returns text.
 */
#include "console_lines.hpp"

#include "console_emit.hpp"

namespace testrun {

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

// Counts the duration in ticks of the last printed place: 1.995 s with 2 decimals is 200 ticks of
// 10 ms, giving "2.00". At most 9 decimals are allowed, as a tenth division would make the divisor
// zero.
std::string format_seconds(std::chrono::nanoseconds duration, unsigned decimals) {
    // Integer arithmetic so that the printed digits never depend on floating
    // point rounding.
    std::uint64_t unit = 1'000'000'000;
    std::uint64_t scale = 1;
    for (unsigned i = 0; i < decimals; ++i) {
        unit /= 10;
        scale *= 10;
    }
    // A negative duration counts as zero.
    const auto count = duration.count() < 0 ? std::uint64_t{0}
                                             : static_cast<std::uint64_t>(duration.count());
    const std::uint64_t ticks = (count + unit / 2) / unit;
    std::string text = std::to_string(ticks / scale);
    if (decimals > 0) {
        std::string fraction = std::to_string(ticks % scale);
        text += ".";
        // Restores leading zeros: 105 ticks at scale 100 leave "5", printed as "1.05".
        text.append(decimals - fraction.size(), '0');
        text += fraction;
    }
    return text;
}

}  // namespace testrun
