// Running a program of ours as a child on Windows, the way a user's shell or
// terminal would: its standard output to a pipe, to a named pipe such as an
// MSYS pseudo-terminal's, or to our own console; standard error always to a
// pipe. Both are read to their end.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace selftest {

// ClosedPipe: a pipe whose reader has gone before the child starts.
enum class OutputTo { Pipe, NamedPipe, Console, ClosedPipe };

struct ChildRequest {
    std::wstring program;
    std::vector<std::string> arguments;  // after the program's name
    // Changes to this process's environment, in order: a value sets, nothing
    // removes. TERM, MSYSCON and every TESTRUN_ variable are removed first, so
    // that only the request sets them.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    OutputTo output = OutputTo::Pipe;
    std::string pipe_name;  // for NamedPipe: the name after "\\.\pipe\"
    // When set: once standard error holds `interrupt_after`, the console
    // control event is sent to the child.
    std::optional<DWORD> console_event;
    std::string interrupt_after;
    std::chrono::milliseconds watchdog{std::chrono::seconds(60)};
};

struct ChildResult {
    DWORD exit_code = 0;
    std::string out;  // empty when the output went to the console
    std::string err;
    bool timed_out = false;  // the watchdog ended it
    std::string problem;     // why the child could not be run or interrupted
};

ChildResult run_child(const ChildRequest& request);

// The path of `name` in the directory of the running executable.
std::wstring beside_this_program(const std::wstring& name);

// Delivers a console control event (CTRL_C_EVENT, CTRL_BREAK_EVENT,
// CTRL_CLOSE_EVENT) to `process` alone, as the console would: by starting the
// system's control routine on a new thread there. False with the error in
// `problem` when it cannot.
bool send_console_event(HANDLE process, DWORD event, std::string& problem);

}  // namespace selftest
