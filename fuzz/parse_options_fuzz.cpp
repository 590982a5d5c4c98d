// The option parser over random command lines and environments. The input's
// first byte says which runner variables are set (and whether the program
// path comes from the input); the rest, split at NUL bytes, gives their values
// in turn and then the arguments. Every input must end in RunOptions, help or
// one error line (several lines only when an argument holds a line feed that
// the message quotes), or, only when a variable was set, a failure notice
// from an environment value; never in a crash or another exception.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reference_utf8.hpp"
#include "testrun/environment.hpp"
#include "testrun/failure.hpp"
#include "testrun/options.hpp"

namespace {

constexpr std::string_view VARIABLES[] = {
    testrun::ENV_NOCAPTURE, testrun::ENV_SHUFFLE,          testrun::ENV_SHUFFLE_SEED,
    testrun::ENV_TIME_UNIT, testrun::ENV_TIME_INTEGRATION, testrun::ENV_TIME_DOC,
    testrun::ENV_UNSTABLE,
};
constexpr unsigned PROGRAM_FROM_INPUT = 0x80;
constexpr std::string_view DEPRECATION = "warning: `--logfile` is deprecated";

std::vector<std::string> split_at_nul(std::string_view bytes) {
    std::vector<std::string> pieces;
    if (bytes.empty()) return pieces;
    std::size_t start = 0;
    for (;;) {
        const auto end = bytes.find('\0', start);
        pieces.emplace_back(bytes.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned mask = data[0];
    std::vector<std::string> pieces =
        split_at_nul(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

    testrun::MapEnvironment env;
    std::size_t next = 0;
    bool any_variable = false;
    for (std::size_t bit = 0; bit < std::size(VARIABLES); ++bit) {
        if ((mask & (1u << bit)) == 0) continue;
        env.set(std::string(VARIABLES[bit]), next < pieces.size() ? pieces[next++] : std::string());
        any_variable = true;
    }
    std::vector<std::string> args;
    if ((mask & PROGRAM_FROM_INPUT) == 0) args.emplace_back("primer_first_run");
    args.insert(args.end(), pieces.begin() + static_cast<std::ptrdiff_t>(next), pieces.end());

    const bool typed_line_feed = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
        return arg.find('\n') != std::string::npos;
    });

    try {
        const testrun::ParseResult parsed = testrun::parse_options(args, env);
        if (const auto* options = std::get_if<testrun::RunOptions>(&parsed.result)) {
            fuzzref::require(
                parsed.warning == (options->logfile ? DEPRECATION : std::string_view()),
                "the deprecation warning does not follow --logfile");
            fuzzref::require(!options->test_threads || *options->test_threads > 0,
                             "zero test threads accepted");
            fuzzref::require(options->run_tests || options->run_benchmarks,
                             "neither tests nor benchmarks would run");
        } else if (const auto* help = std::get_if<testrun::HelpRequested>(&parsed.result)) {
            fuzzref::require(help->text.ends_with('\n'), "help text does not end a line");
            fuzzref::require(parsed.warning.empty(), "warning printed with the help");
        } else {
            const auto& error = std::get<testrun::OptionsError>(parsed.result);
            fuzzref::require(!error.message.empty(), "empty error message");
            // Messages quote what was typed byte for byte, so only a line feed
            // typed in an argument may appear in one.
            fuzzref::require(error.message.find('\n') == std::string::npos || typed_line_feed,
                             "error message spans several lines");
            fuzzref::require(parsed.warning.empty(), "warning printed with an error");
        }
    } catch (const testrun::FailureNotice& notice) {
        fuzzref::require(any_variable, "failure notice without any environment value");
        fuzzref::require(!notice.message().empty(), "empty failure notice");
    } catch (...) {
        fuzzref::property_failed("parse_options threw something other than a failure notice");
    }
    return 0;
}
