/*
 * Reaches files and directories through POSIX descriptors. walk_to_directory keeps a stack of
 * steps still to take and one open directory: each step is looked up in that directory, then
 * entered or, for a link, replaced by the steps of its target. Most of the other functions are
 * thin layers over system calls that hand the errno back as a value, so callers need not read
 * errno themselves. search_path_for works on paths alone and leaves the test of each candidate to
 * is_executable_file.
 */
#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>

namespace primer {

namespace fs = std::filesystem;

namespace {

// Links followed in one walk before it gives up with ELOOP, as the kernel's
// own limit.
constexpr int MAX_LINKS = 40;

// One step of the path still to be taken.
struct Step {
    std::string name;
    bool makes_dir = false;  // the path's own last component: made when missing
};

// The steps of `path` ("." and empty components left out), the first last,
// so that a link's target can be put in place of the link.
void push_steps(std::string_view path, bool last_makes_dir, std::vector<Step>& pending) {
    std::vector<Step> steps;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        // A ".." stays a step of its own, so the kernel resolves it from the directory really
        // reached, links included, not by cutting text.
        if (!name.empty() && name != ".") steps.push_back(Step{std::string(name)});
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    // A path such as "/" or "." leaves no steps: nothing is marked, and the walk arrives where it
    // began.
    if (!steps.empty()) steps.back().makes_dir = last_makes_dir;
    // For "a/b/c" this appends c, b, a, so that pop_back takes a first. Steps already pending lie
    // beneath and are taken afterwards.
    pending.insert(pending.end(), std::make_move_iterator(steps.rbegin()),
                   std::make_move_iterator(steps.rend()));
}

// Opened for search only (system.hpp): with O_PATH on Linux, so that the
// walk needs no read permission and nothing it meets can block it.
UniqueFd open_root_or_here(bool absolute) {
    SysResult<UniqueFd> fd = open_directory_for_search(absolute ? "/" : ".", true);
    // The empty UniqueFd returned carries no reason, so the error is put in errno, where
    // walk_to_directory reads it.
    if (!fd) errno = fd.error();
    return fd ? std::move(*fd) : UniqueFd();
}

WalkedDirectory stopped(WalkFailure::Kind kind, int error) {
    WalkedDirectory walked;
    walked.failure.kind = kind;
    walked.failure.error = error;
    return walked;
}

}  // namespace

WalkedDirectory walk_to_directory(std::string_view path) {
    using Kind = WalkFailure::Kind;
    const bool absolute = path.front() == '/';
    UniqueFd current = open_root_or_here(absolute);
    if (!current.is_open()) return stopped(Kind::CannotOpen, errno);
    fs::path walked = absolute ? fs::path("/") : fs::path();  // for the refusal's words
    std::vector<Step> pending;
    push_steps(path, true, pending);
    int links = 0;
    while (!pending.empty()) {
        const Step step = std::move(pending.back());
        pending.pop_back();
        struct stat info {};
        // Looks at the entry itself, so that a link is noticed here and its owner checked before
        // anything follows it.
        if (::fstatat(current.get(), step.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error != ENOENT) return stopped(Kind::CannotOpen, error);
            // EEXIST counts as success, since another process may have made the name after the
            // lookup. The second fstatat then tells what is really there, which may be a link.
            if (!step.makes_dir ||
                (::mkdirat(current.get(), step.name.c_str(), 0700) != 0 && errno != EEXIST)) {
                // For a missing parent mkdirat was not tried, so the lookup's ENOENT is reported;
                // for the last component errno is mkdirat's.
                return stopped(Kind::CannotCreate, step.makes_dir ? errno : error);
            }
            if (::fstatat(current.get(), step.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                return stopped(Kind::CannotOpen, errno);
        }
        if (S_ISLNK(info.st_mode)) {
            struct stat parent {};
            if (::fstat(current.get(), &parent) != 0) return stopped(Kind::CannotOpen, errno);
            const bool shared_sticky =
                (parent.st_mode & S_ISVTX) != 0 && (parent.st_mode & S_IWOTH) != 0;
            // In a directory of mode 1777 owned by root, a process running as user 1000 follows
            // links owned by 1000 or root, and refuses one owned by 1001.
            if (shared_sticky && info.st_uid != ::geteuid() && info.st_uid != parent.st_uid) {
                WalkedDirectory refused = stopped(Kind::ForeignLink, 0);
                refused.failure.link = walked / step.name;
                refused.failure.sticky_directory = walked.empty() ? fs::path(".") : walked;
                refused.failure.owner = info.st_uid;
                return refused;
            }
            char target[4096];
            const ssize_t size =
                ::readlinkat(current.get(), step.name.c_str(), target, sizeof target);
            // A target that fills the buffer may have been cut short, which readlinkat does not
            // tell, so it counts as too long. Only a target read whole is counted in links: the
            // 40th is followed, the 41st gives ELOOP.
            const int error = size < 0                                      ? errno
                              : size == static_cast<ssize_t>(sizeof target) ? ENAMETOOLONG
                              : ++links > MAX_LINKS                         ? ELOOP
                                                                            : 0;
            if (error != 0) return stopped(Kind::CannotOpen, error);
            const std::string_view link(target, static_cast<std::size_t>(size));
            // An absolute target starts again at the root; a relative one goes on from the link's
            // own directory, which is still current.
            if (!link.empty() && link.front() == '/') {
                current = open_root_or_here(true);
                walked = "/";
                if (!current.is_open()) return stopped(Kind::CannotOpen, errno);
            }
            // Nothing named by a link's target is made: a dangling link as the last component ends
            // in CannotCreate with ENOENT.
            push_steps(link, false, pending);
            continue;
        }
        SysResult<UniqueFd> next = open_directory_for_search_at(current.get(), step.name.c_str());
        if (!next) return stopped(Kind::CannotOpen, next.error());
        current = std::move(*next);
        walked /= step.name;
    }
    WalkedDirectory arrived;
    arrived.directory = std::move(current);
    return arrived;
}

int make_directory_at(int dir_fd, const std::string& name, unsigned mode) noexcept {
    // The process's umask still takes bits away from mode.
    return ::mkdirat(dir_fd, name.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

SysResult<UniqueFd> open_directory_at(int dir_fd, const std::string& name) noexcept {
    UniqueFd fd(::openat(dir_fd, name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open()) return SysResult<UniqueFd>::failure(errno);
    return fd;
}

SysResult<UniqueFd> open_directory_for_reading(const fs::path& path) noexcept {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open()) return SysResult<UniqueFd>::failure(errno);
    return fd;
}

SysResult<UniqueFd> create_new_file_at(int dir_fd, const std::string& name,
                                       unsigned mode) noexcept {
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         static_cast<mode_t>(mode)));
    if (!fd.is_open()) return SysResult<UniqueFd>::failure(errno);
    return fd;
}

int write_all(int fd, std::string_view text) noexcept {
    // A write may take only part of the text: after 4096 of 10000 bytes the loop goes on with the
    // other 5904. Empty text makes no call and returns 0.
    while (!text.empty()) {
        const ssize_t written =
            retry_on_eintr([&] { return ::write(fd, text.data(), text.size()); });
        if (written < 0) return errno;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

SysResult<std::vector<std::string>> sorted_entry_names(int dir_fd) {
    // A description of its own: a duplicate would share the reading position
    // of `dir_fd`, and the next listing through it would start where this one
    // ended.
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return SysResult<std::vector<std::string>>::failure(errno);
    DIR* dir = ::fdopendir(listing_fd);
    if (dir == nullptr) {
        // Kept before close, which may change errno. The descriptor is still this function's to
        // close here; once fdopendir has succeeded, closedir closes it.
        const int error = errno;
        ::close(listing_fd);
        return SysResult<std::vector<std::string>>::failure(error);
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // The name is copied because the next readdir may overwrite the entry.
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    // readdir promises no order, so sorting is what makes two listings of the same names equal.
    std::sort(names.begin(), names.end());
    return names;
}

SysResult<EntryInfo> entry_info_at(int dir_fd, const std::string& name) {
    struct stat info {};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return SysResult<EntryInfo>::failure(errno);
    EntryInfo entry;
    const mode_t mode = info.st_mode;
    entry.type = S_ISREG(mode)    ? FileType::Regular
                 : S_ISDIR(mode)  ? FileType::Directory
                 : S_ISLNK(mode)  ? FileType::Link
                 : S_ISFIFO(mode) ? FileType::Fifo
                 : S_ISSOCK(mode) ? FileType::Socket
                 : S_ISCHR(mode)  ? FileType::CharacterDevice
                 : S_ISBLK(mode)  ? FileType::BlockDevice
                                  : FileType::Unknown;
    entry.size = static_cast<std::uint64_t>(info.st_size);
    if (entry.type == FileType::Link) {
        char target[4096];
        const ssize_t size = ::readlinkat(dir_fd, name.c_str(), target, sizeof target);
        // readlinkat writes no terminating NUL, so the length must come from size. When the read
        // fails, the entry is still returned, without a target.
        if (size >= 0) entry.link_target.emplace(target, static_cast<std::size_t>(size));
    }
    return entry;
}

bool is_executable_file(const fs::path& path) noexcept {
    struct stat info {};
    // stat follows links, so a link to a program counts. The regular file test is needed as well,
    // because X_OK on a directory means that it may be searched.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> search_path_for(const std::string& program,
                                        const fs::path& working_directory) {
    const char* path = std::getenv("PATH");
    // An unset PATH gets this default; one that is set but empty is a single empty entry, which
    // means the working directory.
    std::string_view search = path != nullptr ? path : "/bin:/usr/bin";
    for (;;) {
        const std::size_t colon = search.find(':');
        const fs::path directory{std::string(search.substr(0, colon))};
        // With PATH ":/usr/bin" and the program "tool", working_directory/tool is tried first,
        // then /usr/bin/tool.
        fs::path candidate = (directory.empty() ? working_directory : directory) / program;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        search.remove_prefix(colon + 1);
    }
}

long own_process_id() noexcept { return static_cast<long>(::getpid()); }

}  // namespace primer
