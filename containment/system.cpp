// What system.hpp does the same way in every build; system_linux.cpp and
// system_posix.cpp hold the rest.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "system.hpp"
#include "testrun/os_error.hpp"

// Declared by <unistd.h> only where the C library's extensions are on, and
// by POSIX nowhere; with C linkage here, so that both declarations agree
// wherever they meet.
extern "C" {
extern char** environ;
}

namespace primer {

// Expects the status of a process that has ended, not one merely stopped: whatever did not exit is
// taken as killed. Exit code 3 gives {true, 3, 0}, a death by SIGKILL {false, 0, 9}.
ProcessEnd decode_wait_status(int wait_status) noexcept {
    if (WIFEXITED(wait_status)) return ProcessEnd{true, WEXITSTATUS(wait_status), 0};
    return ProcessEnd{false, 0, WTERMSIG(wait_status)};
}

const char* const* process_environment() noexcept { return environ; }

const std::string_view EXECUTABLE_SUFFIX = "";

std::string describe_error(int error) { return testrun::describe_os_error(error); }

const SystemErrors SYSTEM_ERRORS{
    .already_exists = EEXIST,
    .not_a_directory = ENOTDIR,
    .invalid_argument = EINVAL,
    .out_of_memory = ENOMEM,
    .not_a_program = ENOEXEC,
};

std::string path_text(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

bool holds_directory_part(std::string_view text) noexcept {
    return text.find('/') != std::string_view::npos;
}

// The name is copied because a view need not end with the NUL getenv looks for. The value is
// copied too, as a later change of the environment may invalidate the pointer. A variable set to
// nothing gives an empty string, not nullopt.
std::optional<std::string> environment_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

int set_environment_variable(std::string_view name, std::string_view value) noexcept {
    // setenv would silently cut a value at an embedded NUL.
    if (holds_nul(name) || holds_nul(value)) return EINVAL;
    // The string copies may allocate, and an exception leaving this noexcept function would end
    // the process, so it becomes an error number.
    try {
        if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) return errno;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

// Removing a variable that is not set succeeds and gives 0.
int remove_environment_variable(std::string_view name) noexcept {
    try {
        if (::unsetenv(std::string(name).c_str()) != 0) return errno;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

std::filesystem::path configured_temporary_directory() {
    // The first name that is set wins: with TMPDIR unset, TMP=/a and TEMP=/b, the answer is /a.
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* value = std::getenv(name)) return value;
    }
    return "/tmp";
}

std::tm utc_calendar_time(std::time_t time) noexcept {
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    return utc;
}

SysResult<FileType> file_type_of(const std::filesystem::path& path) noexcept {
    struct stat info {};
    // Because stat follows links, a link to a directory gives Directory, and a dangling link fails
    // with ENOENT.
    if (::stat(path.c_str(), &info) != 0) return SysResult<FileType>::failure(errno);
    const mode_t mode = info.st_mode;
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISDIR(mode)) return FileType::Directory;
    if (S_ISCHR(mode)) return FileType::CharacterDevice;
    if (S_ISBLK(mode)) return FileType::BlockDevice;
    if (S_ISFIFO(mode)) return FileType::Fifo;
    if (S_ISSOCK(mode)) return FileType::Socket;
    if (S_ISLNK(mode)) return FileType::Link;
    return FileType::Unknown;
}

SysResult<UniqueFd> duplicate(NativeHandle fd) noexcept {
    // The flag is set in the same step as the copy, so a process started from another thread
    // meanwhile cannot inherit the descriptor across exec. The copy shares its file offset with
    // the original.
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.is_open()) return SysResult<UniqueFd>::failure(errno);
    return copy;
}

SysResult<std::string> read_regular_file_at(NativeHandle dir_fd, const std::string& name,
                                            std::size_t limit) {
    // O_NONBLOCK: a FIFO of that name opens at once (and is then refused).
    const UniqueFd file(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file.is_open()) return SysResult<std::string>::failure(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return SysResult<std::string>::failure(errno);
    // Asked of the open descriptor, not of the name, so the file checked is the file read even if
    // the name is replaced meanwhile.
    if (!S_ISREG(info.st_mode)) return SysResult<std::string>::failure(EINVAL);
    std::string content;
    char buffer[4096];
    while (content.size() <= limit) {
        // Never asks for more than one byte past the limit. With a limit of 5000, a large file
        // gives reads of 4096 and then 905 bytes; at 5001 the loop ends, and the caller sees from
        // the size that the file is too large.
        const std::size_t wanted = std::min(sizeof buffer, limit + 1 - content.size());
        const ssize_t count = retry_on_eintr([&] { return ::read(file.get(), buffer, wanted); });
        if (count == 0) break;
        if (count < 0) return SysResult<std::string>::failure(errno);
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return content;
}

// An empty text still makes or truncates the file. After a failure the file stays as far as it was
// written; nothing is removed or restored.
int write_file_at(NativeHandle dir_fd, const std::string& name, std::string_view text) noexcept {
    UniqueFd file(::openat(dir_fd, name.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.is_open()) return errno;
    while (!text.empty()) {
        const ssize_t written =
            retry_on_eintr([&] { return ::write(file.get(), text.data(), text.size()); });
        if (written < 0) return errno;
        // A write may take only part of the text: if 4 of 10 bytes went out, the next round offers
        // the remaining 6.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    // Closing is the last chance to see a failed write.
    if (file.close() != 0) return errno;
    return 0;
}

}  // namespace primer
