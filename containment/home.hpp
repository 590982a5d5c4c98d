// A scenario home: made here, in one place, and removed by home_removal.hpp.
// Made by the reaper when one answers, so that it knows the home before the
// home exists and a suite killed at any moment leaves none behind; made by
// this process otherwise.
#pragma once

#include <cstdint>

#include "native_handle.hpp"

namespace primer {

// The directory `name` (mode 0700) in the directory open at `parent_fd`:
// `error` is 0 and `home_fd` the new directory open (O_DIRECTORY, O_NOFOLLOW,
// close-on-exec), or `error` is the error of making or opening it (EEXIST when
// the name is taken) and `home_fd` owns nothing. `reaper_ticket` is what
// reaper::forget_home takes once the home is removed; 0 when no reaper made it.
struct NewHome {
    int error = 0;
    UniqueFd home_fd;
    std::uint64_t reaper_ticket = 0;
};
NewHome make_home(NativeHandle parent_fd, const char* name) noexcept;

// Whether `error`, from make_home, says the name is taken: another name may do.
bool home_name_taken(int error) noexcept;

}  // namespace primer
