/*
 * Picks the number of parallel tests from the first source that has an answer: the option, the
 * environment variable, then the hardware.
 */
#include "worker_count.hpp"

#include <thread>
#include <variant>

#include "testrun/failure.hpp"

namespace testrun {

std::size_t decide_worker_count(const RunOptions& options, const Environment& env) {
    if (options.test_threads) return *options.test_threads;
    if (const std::optional<std::string> value = env.get(ENV_THREADS)) {
        const auto parsed = parse_number(*value);
        const auto* count = std::get_if<std::uint64_t>(&parsed);
        // Zero parses as a number but is refused too. fail throws, so the code below has a valid
        // count.
        if (count == nullptr || *count == 0) {
            fail(std::string(ENV_THREADS) + " is `" + *value + "`, should be a positive integer.");
        }
        return static_cast<std::size_t>(*count);
    }
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : processors;
}

}  // namespace testrun
