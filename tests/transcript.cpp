#include "transcript.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include "fixture.hpp"
#include "posix_io.hpp"
#include "readers.hpp"
#include "testrun/capture.hpp"
#include "testrun/failure.hpp"
#include "testrun/os_error.hpp"
#include "testrun/utf8.hpp"

namespace fs = std::filesystem;

namespace primer {
namespace {

// A home the hook filled without end is listed this far, no further.
constexpr std::size_t LISTED_ENTRIES = 200;
constexpr int LISTED_DEPTH = 8;
constexpr std::string_view LINE_PREFIX = "  | ";

// The run's transcript directory, opened once per process.
struct Transcripts {
    std::once_flag opened;
    bool on = false;
    UniqueFd directory;  // DIR/run-...
    fs::path path;
    std::string complaint;  // why DIR cannot be used; empty when it can
    std::mutex mutex;
    std::map<std::string, unsigned, std::less<>> calls;  // hook runs so far, by scenario
};

Transcripts& transcripts() {
    // Never destroyed: abandoned scenarios may still write while the process ends.
    static auto* state = new Transcripts;
    return *state;
}

std::string quoted_path(const fs::path& path) {
    return testrun::debug_quote(testrun::decode_lossy(path.native()));
}

std::string complaint_about(std::string_view value, std::string_view what, const fs::path& path,
                            int error) {
    return std::string(HOOK_TRANSCRIPTS_VARIABLE) + ": no transcript can be written in " +
           testrun::debug_quote(testrun::decode_lossy(value)) + ": " + std::string(what) + " " +
           quoted_path(path) + ": " + testrun::describe_os_error(error);
}

std::string run_directory_name(int attempt) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string name = "run-" + std::string(stamp) + "-" + std::to_string(::getpid());
    if (attempt > 0) name += "-" + std::to_string(attempt + 1);
    return name;
}

// DIR as it is (created when missing, with its parents), then a directory of
// this run's own in it. O_PATH opens nothing itself, so no FIFO or device at
// DIR can block.
void open_directories(Transcripts& state, std::string_view value) {
    if (value.empty()) {
        state.complaint = std::string(HOOK_TRANSCRIPTS_VARIABLE) +
                          " is set but empty; set it to the directory the hook's transcripts go to";
        return;
    }
    const fs::path dir{std::string(value)};
    UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.is_open() && errno == ENOENT) {
        std::error_code error;
        fs::create_directories(dir, error);
        if (error) {
            state.complaint = complaint_about(value, "cannot create directory", dir, error.value());
            return;
        }
        dir_fd = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!dir_fd.is_open()) {
        state.complaint = complaint_about(value, "cannot open directory", dir, errno);
        return;
    }
    for (int attempt = 0;; ++attempt) {
        const std::string name = run_directory_name(attempt);
        if (::mkdirat(dir_fd.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST && attempt < 100) continue;
            state.complaint = complaint_about(value, "cannot create directory", dir / name, errno);
            return;
        }
        state.directory = UniqueFd(
            ::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!state.directory.is_open()) {
            state.complaint = complaint_about(value, "cannot open directory", dir / name, errno);
            return;
        }
        state.path = fs::absolute(dir / name);
        state.on = true;
        return;
    }
}

Transcripts& opened_transcripts() {
    Transcripts& state = transcripts();
    std::call_once(state.opened, [&state] {
        const char* value = std::getenv(std::string(HOOK_TRANSCRIPTS_VARIABLE).c_str());
        if (value != nullptr) open_directories(state, value);
    });
    if (!state.complaint.empty()) testrun::fail(state.complaint);
    return state;
}

// ---- the text

bool is_bidirectional_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// The code point of the valid UTF-8 sequence of `length` bytes at `bytes`.
char32_t code_point(std::string_view bytes, std::size_t length) {
    const auto byte = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]));
    };
    switch (length) {
        case 1:
            return byte(0);
        case 2:
            return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3:
            return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default:
            return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                   (byte(3) & 0x3F);
    }
}

// The length of the valid UTF-8 sequence that starts `bytes`, or 0.
std::size_t valid_sequence_length(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const std::size_t length = lead < 0x80    ? 1
                               : lead >= 0xF0 ? 4
                               : lead >= 0xE0 ? 3
                               : lead >= 0xC0 ? 2
                                              : 0;
    if (length == 0 || length > bytes.size()) return 0;
    return testrun::is_valid_utf8(bytes.substr(0, length)) ? length : 0;
}

std::string hex_escape(std::string_view prefix, unsigned value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", width, value);
    return std::string(prefix) + text;
}

// Each line of `bytes` after LINE_PREFIX, made terminal-safe, and a closing
// note when the last line has no line feed.
std::string block(std::string_view bytes) {
    if (bytes.empty()) return "  (nothing)\n";
    std::string text;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        text += LINE_PREFIX;
        text += terminal_safe(rest.substr(0, end));
        text += '\n';
        if (end == std::string_view::npos) {
            text += "  (no line feed at the end)\n";
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return text;
}

std::string seconds_text(std::chrono::nanoseconds span) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03llds", static_cast<long long>(millis / 1000),
                  static_cast<long long>(millis % 1000));
    return text;
}

// The program as the start looked it up: a path with a slash against the
// working directory, a bare name on PATH.
std::string program_started(const std::string& program, const fs::path& working_directory) {
    if (program.find('/') != std::string::npos)
        return (working_directory / program).lexically_normal().native();
    const char* path = std::getenv("PATH");
    std::string_view search = path != nullptr ? path : "/bin:/usr/bin";
    for (;;) {
        const std::size_t colon = search.find(':');
        const fs::path directory{std::string(search.substr(0, colon))};
        const fs::path candidate = (directory.empty() ? working_directory : directory) / program;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return (working_directory / candidate).lexically_normal().native();
        }
        if (colon == std::string_view::npos) return program + " (not found on PATH)";
        search.remove_prefix(colon + 1);
    }
}

std::string entry_kind(int directory_fd, const char* name, const struct stat& info) {
    if (S_ISREG(info.st_mode))
        return "file, " + std::to_string(info.st_size) + (info.st_size == 1 ? " byte" : " bytes");
    if (S_ISDIR(info.st_mode)) return "directory";
    if (S_ISLNK(info.st_mode)) {
        char target[4096];
        const ssize_t size = ::readlinkat(directory_fd, name, target, sizeof target);
        if (size < 0) return "link";
        return "link to " + terminal_safe(std::string_view(target, static_cast<std::size_t>(size)));
    }
    if (S_ISFIFO(info.st_mode)) return "FIFO";
    if (S_ISSOCK(info.st_mode)) return "socket";
    if (S_ISCHR(info.st_mode)) return "character device";
    if (S_ISBLK(info.st_mode)) return "block device";
    return "other";
}

// The entries below `directory_fd`, sorted by name, each on a line indented
// by its depth; directories are entered through descriptors, links never
// followed. `budget` counts the entries still to be listed.
void list_entries(int directory_fd, int depth, std::size_t& budget, std::size_t& left_out,
                  std::string& text) {
    const int listing_fd = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return;
    DIR* dir = ::fdopendir(listing_fd);
    if (dir == nullptr) {
        ::close(listing_fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    const std::string indent(static_cast<std::size_t>(2 * depth + 2), ' ');
    for (const std::string& name : names) {
        if (budget == 0) {
            ++left_out;
            continue;
        }
        --budget;
        struct stat info {};
        if (::fstatat(directory_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        text += indent + terminal_safe(name) + (S_ISDIR(info.st_mode) ? "/" : "") + "  " +
                entry_kind(directory_fd, name.c_str(), info) + "\n";
        if (!S_ISDIR(info.st_mode) || depth + 1 >= LISTED_DEPTH) continue;
        const UniqueFd child(
            ::openat(directory_fd, name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (child.is_open()) list_entries(child.get(), depth + 1, budget, left_out, text);
    }
}

std::string home_listing(const fs::path& home) {
    // The live home's own descriptor, so a home the hook moved is listed
    // where it went, and nothing now at its path is read.
    int fd = open_live_home(home);
    if (fd < 0)
        fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const UniqueFd home_fd(fd);
    if (!home_fd.is_open())
        return "  (cannot be read: " + testrun::describe_os_error(errno) + ")\n";
    std::string text;
    std::size_t budget = LISTED_ENTRIES;
    std::size_t left_out = 0;
    list_entries(home_fd.get(), 0, budget, left_out, text);
    if (text.empty() && left_out == 0) return "  (empty)\n";
    if (left_out > 0) text += "  (" + std::to_string(left_out) + " more entries not listed)\n";
    return text;
}

}  // namespace

std::string terminal_safe(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = valid_sequence_length(bytes);
        if (length == 0) {
            text += hex_escape("\\x", static_cast<unsigned char>(bytes[0]), 2);
            bytes.remove_prefix(1);
            continue;
        }
        const char32_t c = code_point(bytes, length);
        if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c < 0xA0)) {
            text += length == 1 ? hex_escape("\\x", static_cast<unsigned>(c), 2)
                                : hex_escape("\\u{", static_cast<unsigned>(c), 1) + "}";
        } else if (is_bidirectional_control(c)) {
            text += hex_escape("\\u{", static_cast<unsigned>(c), 1) + "}";
        } else {
            text.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
    return text;
}

std::string transcript_file_name(std::string_view scenario, unsigned call) {
    std::string name;
    for (const char c : scenario.substr(0, 200)) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        name += safe ? c : '_';
    }
    if (name.empty() || name.front() == '.') name.insert(0, "_");
    return name + "." + std::to_string(call) + ".txt";
}

std::string transcript_text(const HookRunRecord& run, std::string_view scenario, unsigned call,
                            const fs::path& working_directory) {
    std::string text =
        "hook run " + std::to_string(call) + " of scenario " + terminal_safe(scenario) + "\n\n";
    const std::string started = program_started(run.program, working_directory);
    text += "program: " + terminal_safe(started) + "\n";
    if (started != run.program)
        text += "  (given as " + testrun::debug_quote(testrun::decode_lossy(run.program)) + ")\n";
    text += "arguments:";
    for (const std::string& argument : run.arguments) {
        text += " " + testrun::debug_quote(testrun::decode_lossy(argument));
    }
    text += "\nworking directory: " + terminal_safe(working_directory.native()) + "\n";
    text += "environment: the suite's own, changed in this order:\n";
    if (run.env_changes != nullptr) {
        for (const EnvChange& change : *run.env_changes) {
            text += change.value ? "  set " + terminal_safe(change.name) + "=" +
                                       terminal_safe(*change.value) + "\n"
                                 : "  remove " + terminal_safe(change.name) + "\n";
        }
    }
    text += "\nstandard input (" + std::to_string(run.payload.size()) + " bytes, then its end):\n" +
            block(run.payload);
    text += "\nended: " + run.ending + ", after " + seconds_text(run.took) + "\n";
    text += "\nstandard output (" + std::to_string(run.stdout_bytes.size()) + " bytes):\n" +
            block(run.stdout_bytes);
    text += "\nstandard error (" + std::to_string(run.stderr_bytes.size()) + " bytes):\n" +
            block(run.stderr_bytes);
    text +=
        "\nhome afterwards, " + terminal_safe(run.home.native()) + ":\n" + home_listing(run.home);
    const std::optional<std::string> sentinel = read_sentinel_file(run.home);
    text += "\nsentinel last-seen-version.json";
    text += sentinel ? " (" + std::to_string(sentinel->size()) + " bytes):\n" + block(*sentinel)
                     : ": none (missing, or not a regular file of valid UTF-8 up to 1 MiB)\n";
    return text;
}

void open_hook_transcripts() { opened_transcripts(); }

void record_hook_run(const HookRunRecord& run) {
    Transcripts& state = opened_transcripts();
    if (!state.on) return;
    const std::string scenario(testrun::current_thread_name());
    unsigned call = 0;
    {
        std::lock_guard lock(state.mutex);
        call = ++state.calls[scenario];
    }
    std::error_code ignored;
    const fs::path working_directory = fs::current_path(ignored);
    const std::string name = transcript_file_name(scenario, call);
    const fs::path path = state.path / name;
    int error = 0;
    try {
        const std::string text = transcript_text(run, scenario, call, working_directory);
        const UniqueFd file(::openat(state.directory.get(), name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.is_open()) {
            error = errno;
        } else {
            std::string_view rest = text;
            while (!rest.empty()) {
                const ssize_t written = ::write(file.get(), rest.data(), rest.size());
                if (written < 0) {
                    if (errno == EINTR) continue;
                    error = errno;
                    break;
                }
                rest.remove_prefix(static_cast<std::size_t>(written));
            }
        }
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    if (error != 0) {
        testrun::write_stdout("hook transcript: cannot write " + quoted_path(path) + ": " +
                              testrun::describe_os_error(error) + "\n");
    } else {
        testrun::write_stdout("hook transcript: " + path.native() + "\n");
    }
}

}  // namespace primer
