// What a hook run keeps of one output stream: every byte is counted, and the
// first `limit` are kept, on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace primer {

struct Collected {
    std::string bytes;
    std::uint64_t not_kept = 0;
    bool ended = false;  // the end of the stream was reached
};

// Keeps what fits in `limit` and counts the rest; an allocation that fails
// stops the keeping (`limit` drops to what is kept), never the draining.
void keep(Collected& target, const char* data, std::size_t count, std::size_t& limit);

}  // namespace primer
