// The small calls the scenarios need from the operating system besides a hook
// run and a home (containment.hpp), so that they include no system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "containment.hpp"
#include "native_handle.hpp"

namespace primer {

// How a process ended, from its wait status: its exit code, or the signal
// that killed it.
struct ProcessEnd {
    bool exited = true;
    int code = 0;
    int signal = 0;
};
ProcessEnd decode_wait_status(int wait_status) noexcept;

// The signal's name without "SIG" ("KILL"), or nullptr when it has none.
const char* signal_abbreviation(int signal) noexcept;

// The path of this process's executable, as /proc/self/exe names it (Linux),
// or as the name it was started by leads to it (elsewhere: the name given to
// remember_invocation, looked up on PATH when it holds no slash).
SysResult<std::filesystem::path> own_executable_path();
// Where own_executable_path reads it ("/proc/self/exe"), for the note that
// says why it could not.
extern const std::string_view OWN_EXECUTABLE_SOURCE;
// What the name of an executable file ends with on this system ("" or ".exe").
extern const std::string_view EXECUTABLE_SUFFIX;

// The words the suite uses for an error of this system (an errno on POSIX
// systems, a GetLastError code on Windows): the system's message and the number.
std::string describe_error(int error);

// The errors the scenarios tell apart, in this system's numbers.
struct SystemErrors {
    int already_exists;  // a name is taken
    int not_a_directory;
    int invalid_argument;  // a value the call cannot take (a NUL inside, say)
    int out_of_memory;
    int not_a_program;  // the file may be run, but the system knows no way to run it
};
extern const SystemErrors SYSTEM_ERRORS;

// A path as UTF-8 text (on POSIX systems its bytes as they are), and back.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(std::string_view text);
// Whether `text` names a file with a directory part (a separator in it), so
// that no search of PATH finds it.
bool holds_directory_part(std::string_view text) noexcept;

// The variable `name` of the process environment, as UTF-8 on Windows; nothing
// when it is unset.
std::optional<std::string> environment_variable(std::string_view name);
// Sets or removes a variable of the process environment, where hooks started
// afterwards inherit it: 0, or the error (invalid_argument for a NUL in the
// name or the value, which no environment entry can carry).
int set_environment_variable(std::string_view name, std::string_view value) noexcept;
int remove_environment_variable(std::string_view name) noexcept;

// The system's directory for temporary files as it is configured (TMPDIR,
// TMP, TEMP or TEMPDIR, else /tmp; on Windows what GetTempPathW answers). Not
// checked: it may not exist.
std::filesystem::path configured_temporary_directory();

// Calendar time in UTC, for names that carry the moment.
std::tm utc_calendar_time(std::time_t time) noexcept;

// The name this process was started by (argv[0]), kept, with the working
// directory of the moment, for own_executable_path where no /proc tells it.
// Call it first thing in main.
void remember_invocation(const char* argv0) noexcept;

// The process environment as the C library holds it ("NAME=VALUE" entries,
// ending with a null pointer). Read it only where nothing changes it meanwhile.
const char* const* process_environment() noexcept;

// What a path names, following links.
enum class FileType {
    Regular,
    Directory,
    CharacterDevice,
    BlockDevice,
    Fifo,
    Socket,
    Link,
    Unknown
};
SysResult<FileType> file_type_of(const std::filesystem::path& path) noexcept;

// Eight bytes of the operating system's random source; nothing when it has
// none to give.
std::optional<std::uint64_t> random_from_os() noexcept;

// A directory to make entries in and look entries up in, opened for search
// only (nothing is read through it). `follow_last`: a link at the end of the
// path is followed.
SysResult<UniqueFd> open_directory_for_search(const std::filesystem::path& path,
                                              bool follow_last) noexcept;

// The directory `name` in the directory open at `dir_fd`, opened for search
// as above; a link at `name` is not followed.
SysResult<UniqueFd> open_directory_for_search_at(int dir_fd, const char* name) noexcept;

// A second descriptor, close-on-exec, for the same open directory or file.
SysResult<UniqueFd> duplicate(NativeHandle fd) noexcept;

// The regular file `name` in the directory open at `dir_fd`, read up to
// `limit` + 1 bytes (one past the limit tells a file that is too large). A
// link, a FIFO or anything else not a regular file is not read.
SysResult<std::string> read_regular_file_at(NativeHandle dir_fd, const std::string& name,
                                            std::size_t limit);

// Writes `text` to the file `name` in the directory open at `dir_fd`, made
// (mode 0644) or truncated; a link at `name` is not followed. The errno of
// the first failure, close included; 0 when all was written.
int write_file_at(NativeHandle dir_fd, const std::string& name, std::string_view text) noexcept;

}  // namespace primer
