/*
 * Looks through the environment for names that resemble the suite's own variables but are not
 * among them, and readies the transcripts before a run. The search builds its warning as a string
 * and writes nothing itself; prepare_run hands it the process environment and sends a non-empty
 * result to standard error.
 */
#include "suite_variables.hpp"

#include <cctype>
#include <string_view>
#include <vector>

#include "guarantees.hpp"
#include "hook_invocation.hpp"
#include "system.hpp"
#include "testrun/capture.hpp"
#include "testrun/failure.hpp"
#include "testrun/utf8.hpp"
#include "transcript.hpp"

namespace primer {
namespace {

constexpr std::string_view FAMILY = "PRIMER_";

// These and the suite's names must agree; kept in one table above for the
// warning's order.
static_assert(std::string_view(SUITE_VARIABLES[1]) == HOOK_RUNNER_VARIABLE);
static_assert(std::string_view(SUITE_VARIABLES[2]) == HOOK_TIMEOUT_VARIABLE);
static_assert(std::string_view(SUITE_VARIABLES[3]) == HOOK_TRANSCRIPTS_VARIABLE);
static_assert(std::string_view(SUITE_VARIABLES[4]) == HOOK_ISOLATION_VARIABLE);

// Only `name` is folded to upper case, so FAMILY must itself stay in upper case or nothing would
// match.
bool begins_with_family(std::string_view name) {
    if (name.size() < FAMILY.size()) return false;
    for (std::size_t i = 0; i < FAMILY.size(); ++i) {
        // Without the cast, a byte of 0x80 or more could reach toupper as a negative value, which
        // is undefined.
        if (std::toupper(static_cast<unsigned char>(name[i])) != FAMILY[i]) return false;
    }
    return true;
}

// The comparison is exact, case included: PRIMER_hook_timeout passes the prefix test but is not
// found here, so it gets reported.
bool is_suite_variable(std::string_view name) {
    for (const char* known : SUITE_VARIABLES) {
        if (name == known) return true;
    }
    return false;
}

// A name as it is when it is plain printable ASCII, else in quoted form.
std::string shown_name(std::string_view name) {
    for (const char c : name) {
        // A byte of 0x80 or more is caught whether char is signed (below ' ') or unsigned (above
        // '~').
        if (c <= ' ' || c > '~') return testrun::debug_quote(testrun::decode_lossy(name));
    }
    return std::string(name);
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

}  // namespace

std::string unknown_variables_warning(const char* const* environment) {
    std::vector<std::string> unknown;
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // An entry without '=' counts as a name in full, since find then yields npos.
        const std::string_view name = text.substr(0, text.find('='));
        if (begins_with_family(name) && !is_suite_variable(name))
            unknown.push_back(shown_name(name));
    }
    if (unknown.empty()) return {};
    const std::vector<std::string> known(std::begin(SUITE_VARIABLES), std::end(SUITE_VARIABLES));
    return "warning: " + listed(unknown) + (unknown.size() == 1 ? " is" : " are") +
           " set but not read by this suite; it reads " + listed(known) + "\n";
}

void prepare_run() {
    // What this build lacks (nothing, on Linux), once per run.
    if (const std::string notice = missing_guarantees_notice(); !notice.empty()) {
        testrun::write_stderr(notice);
    }
    if (const std::string warning = unknown_variables_warning(process_environment());
        !warning.empty()) {
        testrun::write_stderr(warning);
    }
    // Comes last because it can end the run with a failure; the notices above are out by then.
    open_hook_transcripts();
}

}  // namespace primer
