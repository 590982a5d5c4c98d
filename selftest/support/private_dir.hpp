// The temporary directory of our tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace selftest {

// A directory of the test's own (mode 0700, under TMPDIR), removed with its
// contents when dropped. Given to a child as its TMPDIR so that anything it
// leaves behind can be seen.
class PrivateDir {
public:
    explicit PrivateDir(std::string_view stem = "privdir");
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// The whole file at `path`, byte for byte; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace selftest
