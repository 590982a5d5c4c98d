// Plain standard output: file descriptor 1 written directly, bypassing
// std::cout, which the runner routes into test captures.
#pragma once

#include <string_view>

#include "testrun/report_output.hpp"

namespace testrun {

class StandardOutput final : public ReportOutput {
public:
    explicit StandardOutput(int fd = 1) : fd_(fd) {}
    // Writes everything or throws OutputError; nothing is buffered.
    void write(std::string_view bytes) override;
    void flush() override {}

private:
    int fd_;
};

}  // namespace testrun
