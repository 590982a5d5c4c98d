/*
 * Turns a directory tree into a map from relative path to a description string, so that two
 * snapshots can be compared with ==. Calls that fail on an entry throw.
 */
#include "support/tree_snapshot.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace selftest {
namespace {

std::string describe(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        throw std::system_error(errno, std::generic_category(), path.string());
    std::ostringstream text;
    // st_mode holds the file type along with the permissions: a regular file with 0644 reads "mode
    // 100644".
    text << std::oct << "mode " << info.st_mode << std::dec << " owner " << info.st_uid << ":"
         << info.st_gid;
    if (S_ISREG(info.st_mode)) {
        std::ifstream file(path, std::ios::binary);
        text << " bytes "
             << std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else if (S_ISLNK(info.st_mode)) {
        text << " target " << std::filesystem::read_symlink(path).string();
    }
    return text.str();
}

}  // namespace

TreeSnapshot tree_snapshot(const std::filesystem::path& root) {
    TreeSnapshot snapshot;
    snapshot["."] = describe(root);
    // By default this iterator does not enter linked directories, so a link adds one entry.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        snapshot[std::filesystem::relative(entry.path(), root).string()] = describe(entry.path());
    }
    return snapshot;
}

}  // namespace selftest
