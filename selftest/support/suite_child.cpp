#include "support/suite_child.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string_view>
#include <system_error>

#include "guarantees.hpp"

extern char** environ;

namespace selftest {
namespace {

// Inherited only when a test sets them itself (FakeHook sets the first) or
// clears them: any other PRIMER_ variable, such as our own
// PRIMER_UPDATE_GOLDEN, would make the suite warn about it, and transcripts
// asked for in the developer's shell would change its output.
bool inherited_by_the_suite(std::string_view name) {
    std::string upper(name.substr(0, 7));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != "PRIMER_") return true;
    return name == "PRIMER_BIN_vesk" || name == "PRIMER_HOOK_RUNNER" ||
           name == "PRIMER_HOOK_TIMEOUT";
}

// This process's environment with the run's changes applied in order.
std::vector<std::string> child_environment(const SuiteRun& run) {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq == std::string::npos || !inherited_by_the_suite(text.substr(0, eq))) continue;
        values[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : run.env) {
        if (value) {
            values[name] = *value;
        } else {
            values.erase(name);
        }
    }
    std::vector<std::string> entries;
    entries.reserve(values.size());
    for (const auto& [name, value] : values) entries.push_back(name + "=" + value);
    return entries;
}

}  // namespace

std::vector<std::string> leftover_homes(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".tmp")) names.push_back(name);
    }
    return names;
}

SuiteResult run_suite(const SuiteRun& run) {
    ProcessRequest request;
    request.argv = run.wrapper;
    request.argv.push_back(PRIMER_SUITE_EXE);
    request.argv.insert(request.argv.end(), run.args.begin(), run.args.end());
    request.environment = child_environment(run);
    // As a shell starts a pipeline, whatever the test harness itself has set.
    request.input_from_null_device = true;
    request.default_signals = true;
    request.stdout_consumer_gone = run.stdout_consumer_gone;
    request.own_process_group = run.own_process_group;
    request.watchdog = run.watchdog;
    if (run.working_directory) request.working_directory = run.working_directory->string();
    SuiteResult result = run_process(request);
    const std::string notice = primer::missing_guarantees_notice();
    if (!run.keep_build_notice && !notice.empty()) {
        if (const std::size_t at = result.err.find(notice); at != std::string::npos)
            result.err.erase(at, notice.size());
    }
    return result;
}

}  // namespace selftest
