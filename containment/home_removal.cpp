// The line that names a home left behind, the same on every system.
#include "home_removal.hpp"

#include <cstring>
#include <string>

#include "testrun/failure.hpp"

namespace primer {
namespace {

#ifdef _WIN32
constexpr char SEPARATOR = '\\';
#else
constexpr char SEPARATOR = '/';
#endif

// "mount point "<path>" was left as it is", or for several, how many and the
// first one's path.
std::string mount_points_left(const std::string& path, const RemovalTrouble& trouble) {
    std::string quoted = testrun::debug_quote(path);
    // Added after quoting, so the dots stand outside the quotes and cannot be taken for part of
    // the name.
    if (trouble.mount_point_cut) quoted += "...";
    if (trouble.mount_points == 1) return "mount point " + quoted + " was left as it is";
    return std::to_string(trouble.mount_points) +
           " mount points were left as they are, the first " + quoted;
}

}  // namespace

std::string home_left_message(const std::string& path, const RemovalTrouble& trouble) {
    std::string line = "warning: scenario home " + testrun::debug_quote(path);
    // The length is bounded by the array, so text that fills it without a terminating NUL is not
    // read past its end.
    const std::string below(trouble.mount_point, ::strnlen(trouble.mount_point, MOUNT_POINT_TEXT));
    // Tested first: once the home has moved, its old path may name something else, so this branch
    // never tells the user to unmount or remove anything there.
    if (trouble.replaced) {
        line += " was moved or replaced while in use; ";
        // Mount points take precedence over an error, and are named relative to the home because
        // its present path is unknown.
        if (trouble.mount_points > 0) {
            line +=
                "not all its contents could be removed (" + mount_points_left(below, trouble) + ")";
        } else if (trouble.error == 0) {
            line += "its contents were removed";
        } else {
            line +=
                "not all its contents could be removed (" + describe_removal_error(trouble) + ")";
        }
        line += ", and nothing now at that path was touched\n";
    } else if (trouble.mount_points > 0) {
        // An empty `below` means the home itself is the mount point; otherwise home "/tmp/h" and
        // `below` "a/b" give "/tmp/h/a/b".
        line += " was not removed: " +
                mount_points_left(below.empty() ? path : path + SEPARATOR + below, trouble) +
                "; unmount " + (trouble.mount_points == 1 ? "it" : "them") +
                ", then remove the home by hand\n";
    } else {
        line += " was not removed: ";
        // Without a named entry the line goes straight from the home to the error.
        if (trouble.error_at[0] != '\0') {
            std::string entry = testrun::debug_quote(
                path + SEPARATOR +
                std::string(trouble.error_at, ::strnlen(trouble.error_at, MOUNT_POINT_TEXT)));
            if (trouble.error_at_cut) entry += "...";
            line += entry + ": ";
        }
        line += describe_removal_error(trouble) + "; remove it by hand\n";
    }
    return line;
}

}  // namespace primer
