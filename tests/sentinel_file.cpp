// The sentinel file the hook leaves in the home: reading it back, and writing
// one before a run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fixture.hpp"

#include "readers.hpp"
#include "testrun/failure.hpp"
#include "testrun/os_error.hpp"
#include "testrun/utf8.hpp"

namespace primer {
namespace {

constexpr std::string_view SENTINEL_FILE_NAME = "last-seen-version.json";

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }
    int get() const noexcept { return fd_; }
    // The result of closing, which is the last chance to see a failed write.
    int close() noexcept {
        const int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// The directory that holds the sentinel: the live home's own descriptor, so a
// home the hook replaced by a link is never read through; otherwise the path,
// opened without following a link at its end.
int open_home_directory(const std::filesystem::path& home) noexcept {
    const int fd = open_live_home(home);
    if (fd >= 0) return fd;
    return ::open(home.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::optional<std::string> read_sentinel_file(const std::filesystem::path& home) {
    const FileDescriptor directory(open_home_directory(home));
    if (directory.get() < 0) return std::nullopt;
    // O_NONBLOCK: a FIFO of that name opens at once (and is then refused).
    FileDescriptor file(::openat(directory.get(), std::string(SENTINEL_FILE_NAME).c_str(),
                                 O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string content;
    char buffer[4096];
    // One byte past the limit tells a file that is too large.
    while (content.size() <= SENTINEL_READ_LIMIT) {
        const std::size_t wanted = std::min(sizeof buffer, SENTINEL_READ_LIMIT + 1 - content.size());
        const ssize_t count = ::read(file.get(), buffer, wanted);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    if (content.size() > SENTINEL_READ_LIMIT) return std::nullopt;
    if (!testrun::is_valid_utf8(content)) return std::nullopt;
    return content;
}

void write_sentinel_file(const std::filesystem::path& home, std::string_view version) {
    const std::filesystem::path path = home / SENTINEL_FILE_NAME;
    std::string text = R"({"version":")";
    text += version;
    text += R"("})";

    const auto fail_with = [&](int error) {
        testrun::fail("failed to write sentinel file " + testrun::debug_quote(path.native()) + ": " +
                      testrun::describe_os_error(error));
    };
    const FileDescriptor directory(open_home_directory(home));
    if (directory.get() < 0) fail_with(errno);
    FileDescriptor file(::openat(directory.get(), std::string(SENTINEL_FILE_NAME).c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) fail_with(errno);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = ::write(file.get(), rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail_with(errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (file.close() != 0) fail_with(errno);
}

}  // namespace primer
