#include "system/thread_name.hpp"

#include <cstddef>

namespace testrun {

std::string system_thread_name(std::string_view name) {
    constexpr std::size_t LIMIT = 15;  // the kernel keeps 16 bytes with the terminator
    if (name.size() <= LIMIT) return std::string(name);
    std::size_t cut = LIMIT;
    // Back up over UTF-8 continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

}  // namespace testrun
