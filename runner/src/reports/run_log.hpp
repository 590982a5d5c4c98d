// The --logfile run log: one line per handled result or listed test.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "testrun/records.hpp"

namespace testrun {

class RunLog {
public:
    // Creates or empties the file; throws OutputError when it cannot.
    explicit RunLog(const std::string& path);
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Writes the whole line; throws OutputError on a failed write.
    void write(std::string_view line);

private:
    int fd_ = -1;
};

// "ok NAME <0.532s>\n" and its kin.
std::string result_log_line(const TestDescriptor& test, const TestOutcome& outcome,
                            std::optional<std::chrono::nanoseconds> run_time);

// "test NAME\n".
std::string listing_log_line(const TestDescriptor& test);

}  // namespace testrun
