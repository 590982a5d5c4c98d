// What a directory tree holds, to show that a test changed nothing in it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace selftest {

// Every entry below `root`, and `root` itself under the name ".": its type,
// mode, owner, and for a regular file its bytes, for a link its target. Read as
// root; links are not followed and only regular files are opened.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot tree_snapshot(const std::filesystem::path& root);

}  // namespace selftest
