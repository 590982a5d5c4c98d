// The text both console styles (pretty and terse) print the same way: the two
// writing primitives, the run header, the 60-second notice, listing entries,
// the time format, the result sections and the summary line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testrun/records.hpp"
#include "testrun/report_output.hpp"

namespace testrun {

// Each piece is flushed at once, so a result is on screen the moment it is
// known.
void emit_plain(ReportOutput& output, std::string_view text);

// Colour only on a colour terminal and only when the run uses colour; a colour
// operation without effect leaves the word plain.
void emit_colored(ReportOutput& output, bool use_colour, std::string_view word, unsigned colour);

// "\nrunning N test(s)[ (shuffle seed: S)]\n"
void write_run_header(ReportOutput& output, std::size_t total,
                      std::optional<std::uint64_t> shuffle_seed);

// "test NAME has been running for over 60 seconds\n"
void write_timeout_notice(ReportOutput& output, const TestDescriptor& test);

// "NAME: KIND\n"
void write_listing_line(ReportOutput& output, const TestDescriptor& test, std::string_view kind);

// A duration in seconds with exactly `decimals` places, halves rounded up.
std::string format_seconds(std::chrono::nanoseconds duration, unsigned decimals);

// "\nHEADING:\n", the entries' outputs (assembled in memory, one write),
// "\nHEADING:\n" again and the entry names sorted, one line each.
void write_result_section(ReportOutput& output, std::string_view heading,
                          const std::vector<CompletedTest>& entries);

// "\ntest result: ok|FAILED. N passed; ...; finished in S.SSs\n\n"
void write_summary_line(ReportOutput& output, bool use_colour, const RunState& state);

}  // namespace testrun
