// Lines both console styles print the same way: the run header, the
// 60-second notice, listing entries and the time formats they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "testrun/records.hpp"
#include "testrun/report_output.hpp"

namespace testrun {

// "\nrunning N test(s)[ (shuffle seed: S)]\n"
void write_run_header(ReportOutput& output, std::size_t total,
                      std::optional<std::uint64_t> shuffle_seed);

// "test NAME has been running for over 60 seconds\n"
void write_timeout_notice(ReportOutput& output, const TestDescriptor& test);

// "NAME: KIND\n"
void write_listing_line(ReportOutput& output, const TestDescriptor& test, std::string_view kind);

// A duration in seconds with exactly `decimals` places, halves rounded up.
std::string format_seconds(std::chrono::nanoseconds duration, unsigned decimals);

}  // namespace testrun
