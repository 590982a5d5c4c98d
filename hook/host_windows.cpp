#include "host.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "wide_text.hpp"

namespace vesk {

void prepare_standard_streams() {
    // Windows has no SIGPIPE: a write to a gone reader fails by itself.
    for (const int fd : {STANDARD_INPUT, STANDARD_OUTPUT, STANDARD_ERROR}) {
        (void)::_setmode(fd, _O_BINARY);  // fails only for a stream that is not open
    }
}

std::optional<std::string> environment(const char* name) {
    const std::wstring wide_name = primer::wide_from_utf8(name);
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                       static_cast<DWORD>(value.size()));
        if (length == 0) return std::nullopt;  // unset, or set and empty
        if (length < value.size()) {
            value.resize(length);
            return primer::utf8_from_wide(value);
        }
        value.resize(length);  // the size it asked for, its NUL included
    }
}

int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto chunk = static_cast<unsigned>(std::min<std::size_t>(text.size(), INT_MAX));
        const int count = ::_write(fd, text.data(), chunk);
        if (count < 0) {
            // The C runtime calls a pipe whose reader has gone EINVAL; it is
            // the broken pipe that POSIX systems report.
            if (_doserrno == ERROR_NO_DATA || _doserrno == ERROR_BROKEN_PIPE) return EPIPE;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(count));
    }
    return 0;
}

}  // namespace vesk
