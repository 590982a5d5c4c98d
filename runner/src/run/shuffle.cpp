#include "run/shuffle.hpp"

#include <ctime>
#include <utility>

#include "run/siphash.hpp"
#include "testrun/failure.hpp"

namespace testrun {
namespace {

// The system clock to the nanosecond. std::chrono::system_clock may count
// coarser (libc++'s counts microseconds, so every seed would be a multiple of
// 1000); C's timespec_get, where the C library has it, does not.
std::chrono::sys_time<std::chrono::nanoseconds> system_time_in_nanoseconds() {
    using namespace std::chrono;
#ifdef TIME_UTC
    std::timespec now{};
    if (std::timespec_get(&now, TIME_UTC) == TIME_UTC) {
        return sys_time<nanoseconds>(seconds(now.tv_sec) + nanoseconds(now.tv_nsec));
    }
#endif
    return time_point_cast<nanoseconds>(system_clock::now());
}

}  // namespace

std::vector<std::size_t> shuffled_order(std::span<const std::string_view> names,
                                        std::uint64_t seed) {
    SipHasher13 names_hasher;
    names_hasher.write_u64(names.size());
    for (const std::string_view name : names) {
        // The framing of a length-prefixed text: a tag, the bytes, an end
        // marker and a zero word.
        names_hasher.write_u64(2);
        names_hasher.write(name);
        names_hasher.write_u8(0xff);
        names_hasher.write_u64(0);
    }
    const std::uint64_t names_hash = names_hasher.finish();

    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;

    std::uint64_t state = seed;
    const std::size_t n = order.size();
    for (std::size_t i = 0; i < n; ++i) {
        SipHasher13 step;
        step.write_u64(state);
        step.write_u64(names_hash);
        state = step.finish();
        const std::size_t j = i + static_cast<std::size_t>(state % (n - i));
        std::swap(order[i], order[j]);
    }
    return order;
}

std::uint64_t seed_from_clock(std::chrono::sys_time<std::chrono::nanoseconds> now) {
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch.count() < 0) {
        fail("Failed to get system time: the clock reads a time before 1970-01-01 00:00:00 UTC");
    }
    return static_cast<std::uint64_t>(since_epoch.count());
}

std::optional<std::uint64_t> find_shuffle_seed(const RunOptions& options) {
    if (options.shuffle_seed) return options.shuffle_seed;
    if (options.shuffle) return seed_from_clock(system_time_in_nanoseconds());
    return std::nullopt;
}

}  // namespace testrun
