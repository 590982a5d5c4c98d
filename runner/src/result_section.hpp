// The closing pieces of a console run: result sections and the summary line.
#pragma once

#include <string_view>
#include <vector>

#include "testrun/records.hpp"
#include "testrun/report_output.hpp"

namespace testrun {

// "\nHEADING:\n", the entries' outputs (assembled in memory, one write),
// "\nHEADING:\n" again and the entry names sorted, one line each.
void write_result_section(ReportOutput& output, std::string_view heading,
                          const std::vector<CompletedTest>& entries);

// "\ntest result: ok|FAILED. N passed; ...; finished in S.SSs\n\n"
void write_summary_line(ReportOutput& output, bool use_colour, const RunState& state);

}  // namespace testrun
