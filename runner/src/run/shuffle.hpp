// The reproducible shuffle: the order depends only on the seed and on the
// selected names in selection order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "testrun/options.hpp"

namespace testrun {

// The positions of `names` in shuffled order: element k of the result is the
// index (into `names`) of the test that runs k-th.
std::vector<std::size_t> shuffled_order(std::span<const std::string_view> names,
                                        std::uint64_t seed);

// A seed from the clock: nanoseconds since 1970 cut to 64 bits. A clock
// before 1970 is fatal (throws FailureNotice).
std::uint64_t seed_from_clock(std::chrono::sys_time<std::chrono::nanoseconds> now);

// shuffle_seed when given, else a clock seed when shuffle is on, else none.
std::optional<std::uint64_t> find_shuffle_seed(const RunOptions& options);

}  // namespace testrun
