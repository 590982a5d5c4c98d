// What both POSIX builds do around a removal's passes: two passes, the second
// adding permissions, and the check that the entry still names the home
// before it goes.
#include "home_removal_pass.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "containment.hpp"
#include "mount_id.hpp"
#include "testrun/os_error.hpp"

namespace primer {
namespace {

// Both passes; what is reported is what the last pass met.
bool empty_in_two_passes(int dir_fd, RemovalTrouble& found, const RemovalSeam* seam) noexcept {
    if (empty_pass(dir_fd, false, found)) return true;
    found = RemovalTrouble{};
    if (seam != nullptr && seam->between_passes != nullptr) seam->between_passes(seam->context);
    return empty_pass(dir_fd, true, found);
}

enum class Standing { home, replaced, mount_point, unknown };

// What stands at `name` in `parent_fd`: the home open at `home_fd`, something
// else, or a mount (on the home or on what replaced it).
Standing standing_at(int parent_fd, const char* name, int home_fd, RemovalTrouble* found) noexcept {
    struct stat home_info {};
    struct stat entry_info {};
    if (::fstat(home_fd, &home_info) != 0) {
        if (found != nullptr) note(*found, errno);
        return Standing::unknown;
    }
    if (::fstatat(parent_fd, name, &entry_info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Standing::replaced;
        if (found != nullptr) note(*found, errno);
        return Standing::unknown;
    }
    const SysResult<std::uint64_t> home_mount = mount_id_at(home_fd, "");
    const SysResult<std::uint64_t> entry_mount =
        home_mount ? mount_id_at(parent_fd, name) : home_mount;
    if (home_mount && entry_mount && *home_mount != *entry_mount) {
        if (found != nullptr && found->mount_points++ == 0) found->mount_point[0] = '\0';
        return Standing::mount_point;
    }
    if (!S_ISDIR(entry_info.st_mode) || entry_info.st_dev != home_info.st_dev ||
        entry_info.st_ino != home_info.st_ino) {
        return Standing::replaced;
    }
    return Standing::home;
}

}  // namespace

RemovalResult empty_directory(int dir_fd) noexcept {
    RemovalResult result;
    RemovalTrouble& found = result.trouble;
    result.gone = empty_in_two_passes(dir_fd, found, nullptr);
    if (!result.gone && found.error == 0 && found.mount_points == 0) note(found, ENOTEMPTY);
    return result;
}

RemovalResult remove_home_at(int parent_fd, const char* name, int home_fd,
                             const RemovalSeam* seam) noexcept {
    // An empty home goes with its entry: no descriptor, no listing.
    if (standing_at(parent_fd, name, home_fd, nullptr) == Standing::home &&
        ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0) {
        return RemovalResult{true, {}};
    }
    RemovalResult result;
    RemovalTrouble& found = result.trouble;
    const bool emptied = empty_in_two_passes(home_fd, found, seam);
    if (!emptied && found.error == 0 && found.mount_points == 0) note(found, ENOTEMPTY);
    switch (standing_at(parent_fd, name, home_fd, &found)) {
        case Standing::home:
            // What a pass met on its way to success is no trouble.
            if (emptied && ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0) {
                return RemovalResult{true, {}};
            }
            if (emptied) note(found, errno);
            break;
        case Standing::replaced: found.replaced = true; break;
        case Standing::mount_point:
        case Standing::unknown: break;
    }
    return result;
}

std::string describe_removal_error(const RemovalTrouble& trouble) {
    return testrun::describe_os_error(trouble.error == 0 ? ENOTEMPTY : trouble.error);
}

void report_home_left(const std::string& path, const RemovalTrouble& trouble) noexcept {
    try {
        const std::string line = home_left_message(path, trouble);
        std::size_t written = 0;
        while (written < line.size()) {
            const ssize_t count = retry_on_eintr([&] {
                return ::write(STDERR_FILENO, line.data() + written, line.size() - written);
            });
            if (count <= 0) return;
            written += static_cast<std::size_t>(count);
        }
    } catch (...) {
        // Out of memory: nothing more can be said.
    }
}

}  // namespace primer
