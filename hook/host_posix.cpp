/*
 * Reads the environment and writes to descriptors through POSIX calls; with SIGPIPE ignored first,
 * write_all can return EPIPE for a closed pipe.
 */
#include "host.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "retry_on_eintr.hpp"

namespace vesk {

void prepare_standard_streams() { std::signal(SIGPIPE, SIG_IGN); }

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t count =
            primer::retry_on_eintr([&] { return ::write(fd, text.data(), text.size()); });
        if (count < 0) return errno;
        // A write may be partial: after 4096 of 10000 bytes, the loop offers the other 5904.
        text.remove_prefix(static_cast<std::size_t>(count));
    }
    return 0;
}

}  // namespace vesk
