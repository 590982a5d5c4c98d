/*
 * Appends stream data to a buffer up to a limit and counts the overflow, so a caller can keep
 * draining a full stream.
 */
#include "kept_output.hpp"

#include <algorithm>
#include <new>

namespace primer {

void keep(Collected& target, const char* data, std::size_t count, std::size_t& limit) {
    // With limit 10 and 8 bytes held, a count of 5 keeps 2 and counts 3.
    std::size_t take =
        std::min(count, limit > target.bytes.size() ? limit - target.bytes.size() : 0);
    if (take > 0) {
        try {
            // Grows as a string would, but never past the limit.
            const std::size_t needed = target.bytes.size() + take;
            if (needed > target.bytes.capacity()) {
                target.bytes.reserve(
                    std::min(limit, std::max(target.bytes.capacity() * 2, needed)));
            }
            target.bytes.append(data, take);
        } catch (const std::bad_alloc&) {
            limit = target.bytes.size();
            take = 0;
        }
    }
    target.not_kept += count - take;
}

}  // namespace primer
