// A home on Windows: the helper that cleans up after an abrupt end is handed
// it before the hook can see it, when one runs (reaper_client_windows.cpp);
// otherwise the suite makes it alone.
#include "home.hpp"

#include <windows.h>

#include <optional>
#include <utility>

#include "home_directory.hpp"
#include "reaper.hpp"

namespace primer {

NewHome make_home(NativeHandle parent_fd, const char* name) noexcept {
    if (std::optional<reaper::MadeHome> made = reaper::make_home(parent_fd, name)) {
        return NewHome{made->error, std::move(made->home_fd), made->ticket};
    }
    SysResult<UniqueFd> home = make_home_directory(parent_fd, name);
    if (!home) return NewHome{home.error(), {}, 0};
    return NewHome{0, std::move(*home), 0};
}

bool home_name_taken(int error) noexcept {
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

}  // namespace primer
