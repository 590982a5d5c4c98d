/*
 * Writes a byte sequence to a descriptor in full, going on after partial writes and interrupted
 * calls and throwing OutputError for other errors.
 */
#include "standard_output.hpp"

#include <cerrno>

#include "testrun/os_error.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace testrun {

void StandardOutput::write(std::string_view bytes) {
    while (!bytes.empty()) {
#ifdef _WIN32
        // _write returns its count as an int, so one call is capped at 1 GiB; 3 GiB take at least
        // three rounds.
        const int chunk = bytes.size() > 0x4000'0000 ? 0x4000'0000 : static_cast<int>(bytes.size());
        const int written = ::_write(fd_, bytes.data(), static_cast<unsigned>(chunk));
#else
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
#endif
        if (written < 0) {
            if (errno == EINTR) continue;
            throw OutputError(errno);
        }
        if (written == 0) throw OutputError(EIO);  // no progress: never loop forever
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace testrun
