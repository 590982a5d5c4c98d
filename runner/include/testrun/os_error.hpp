// Errors of the operating system as the runner shows them, and the error type
// every report write throws.
#pragma once

#include <stdexcept>
#include <string>

namespace testrun {

// Diagnostic form of an errno value, naming its code, kind and message:
// `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
std::string describe_os_error(int error_number);

// A failed write or flush of a report or the log file.
class OutputError : public std::runtime_error {
public:
    explicit OutputError(int error_number);
    int error_number() const noexcept { return error_number_; }

private:
    int error_number_;
};

}  // namespace testrun
