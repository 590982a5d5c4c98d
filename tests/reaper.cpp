#include "reaper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "home_removal.hpp"

namespace primer::reaper {
namespace {

enum class Kind : std::uint8_t { TrackHome = 1, UntrackHome, TrackGroup, UntrackGroup };

// One message a datagram: the socket keeps their boundaries, so a message is
// read whole or not at all. A home's two descriptors travel beside it.
struct Message {
    Kind kind;
    pid_t group;
    std::uint64_t ticket;
    std::uint16_t name_length;
    std::uint16_t path_length;
    char text[256 + PATH_MAX];  // the home's name, then its path as the hook was given it
};

constexpr int HOME_DESCRIPTORS = 2;  // parent directory, home

// The suite's end of the socket. Guarded, so that a scenario abandoned at exit
// never sends on a descriptor that finish() closed and something else reused.
struct Link {
    std::mutex mutex;
    int socket = -1;
    pid_t pid = 0;
    std::atomic<std::uint64_t> next_ticket{1};
};

Link& link() {
    // Never destroyed: abandoned scenarios may still send while the process ends.
    static Link* state = new Link;
    return *state;
}

void send_message(const Message& message, const int* descriptors, int count) noexcept {
    Link& state = link();
    std::lock_guard lock(state.mutex);
    if (state.socket < 0) return;
    iovec part{const_cast<Message*>(&message), offsetof(Message, text) + message.name_length + message.path_length};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * HOME_DESCRIPTORS)] = {};
    if (count > 0) {
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
        std::memcpy(CMSG_DATA(rights), descriptors, sizeof(int) * static_cast<std::size_t>(count));
    }
    // A reaper that has gone (killed by hand) costs nothing but its help.
    while (::sendmsg(state.socket, &header, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

void send_group(Kind kind, pid_t group) noexcept {
    if (link().pid == 0) return;
    Message message{};
    message.kind = kind;
    message.group = group;
    send_message(message, nullptr, 0);
}

struct TrackedHome {
    int parent_fd;
    int home_fd;
    std::string name;
    std::string path;
};

// The value of `name` in the environment block `block` ("A=1\0B=2\0...").
std::string_view variable_in(std::string_view block, std::string_view name) {
    while (!block.empty()) {
        const std::string_view entry = block.substr(0, block.find('\0'));
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
        block.remove_prefix(std::min(block.size(), entry.size() + 1));
    }
    return {};
}

// The start of an environment block, as the process was given it at exec.
std::string environment_of(const char* pid) {
    constexpr std::size_t MOST = 1 << 20;
    std::string block;
    const std::string file = std::string("/proc/") + pid + "/environ";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return block;
    char buffer[65536];
    for (ssize_t got; block.size() < MOST && (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        block.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return block;
}

// A hook the suite started but had no time to tell of (it died between the
// start and the message) still carries its home in its environment: every
// process that names a listed home as KVR_HOME is killed, and with it the
// group it leads.
void kill_untold_hooks(const std::map<std::uint64_t, TrackedHome>& homes) {
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return;
    while (const dirent* entry = ::readdir(processes)) {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9') continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
        if (pid == ::getpid()) continue;
        const std::string block = environment_of(name);
        const std::string_view home = variable_in(block, "KVR_HOME");
        const bool ours = std::any_of(homes.begin(), homes.end(),
                                      [&](const auto& tracked) { return !home.empty() && home == tracked.second.path; });
        if (!ours) continue;
        if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    ::closedir(processes);
}

// Takes the descriptors that came with a message; closes any it did not ask for.
int received_descriptors(msghdr& header, int* target, int capacity) {
    int count = 0;
    for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t n = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
            if (count < capacity) {
                target[count++] = fd;
            } else {
                ::close(fd);
            }
        }
    }
    return count;
}

[[noreturn]] void serve(int socket) {
    std::map<std::uint64_t, TrackedHome> homes;
    std::set<pid_t> groups;
    for (;;) {
        Message message{};
        iovec part{&message, sizeof message};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * HOME_DESCRIPTORS)];
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the suite has gone: clean up after it
        int fds[HOME_DESCRIPTORS] = {-1, -1};
        const int count = received_descriptors(header, fds, HOME_DESCRIPTORS);
        const std::size_t name_length = std::min<std::size_t>(message.name_length, sizeof message.text);
        const std::size_t path_length =
            std::min<std::size_t>(message.path_length, sizeof message.text - name_length);
        switch (message.kind) {
            case Kind::TrackHome:
                if (count == HOME_DESCRIPTORS) {
                    homes[message.ticket] = TrackedHome{fds[0], fds[1], std::string(message.text, name_length),
                                                        std::string(message.text + name_length, path_length)};
                    continue;
                }
                break;  // without both descriptors there is nothing it could safely remove
            case Kind::UntrackHome:
                if (const auto found = homes.find(message.ticket); found != homes.end()) {
                    ::close(found->second.parent_fd);
                    ::close(found->second.home_fd);
                    homes.erase(found);
                }
                break;
            case Kind::TrackGroup:
                groups.insert(message.group);
                break;
            case Kind::UntrackGroup:
                groups.erase(message.group);
                break;
        }
        for (int i = 0; i < count; ++i) ::close(fds[i]);
    }
    // Hooks first, so that none writes into a home while it is removed.
    for (const pid_t group : groups) ::kill(-group, SIGKILL);
    if (!homes.empty()) kill_untold_hooks(homes);
    for (auto& [ticket, home] : homes) {
        remove_home_at(home.parent_fd, home.name.c_str(), home.home_fd);
        ::close(home.parent_fd);
        ::close(home.home_fd);
    }
    ::_exit(0);
}

// The child's side: out of the suite's process group (a signal sent to the
// whole group, or a kill of the group by a CI system, must leave it standing),
// no standard input or output of its own (a pipeline reading the suite's
// output ends with the suite), only its socket and standard error kept.
[[noreturn]] void become_reaper(int socket) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_NAME, "primer-reaper", 0, 0, 0);
    ::signal(SIGPIPE, SIG_IGN);
    if (const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC); null_device >= 0) {
        ::dup2(null_device, STDIN_FILENO);
        ::dup2(null_device, STDOUT_FILENO);
        if (null_device > STDERR_FILENO) ::close(null_device);
    }
    constexpr int KEPT = STDERR_FILENO + 1;
    if (socket != KEPT) {
        if (::dup3(socket, KEPT, O_CLOEXEC) < 0) ::_exit(0);
        ::close(socket);
    }
    ::close_range(KEPT + 1, ~0U, 0);
    serve(KEPT);
}

void say(const char* what, int error) noexcept {
    std::string line = "warning: could not start the process that cleans up after an abrupt end (";
    line += what;
    line += ": ";
    line += std::strerror(error);
    line += "); a suite killed by SIGKILL may leave homes and hook processes behind\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void start() noexcept {
    Link& state = link();
    if (state.pid != 0) return;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        say("socketpair", errno);
        return;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        say("fork", error);
        return;
    }
    if (pid == 0) {
        ::close(ends[0]);
        become_reaper(ends[1]);
    }
    ::close(ends[1]);
    state.socket = ends[0];
    state.pid = pid;
    std::atexit(finish);
    std::at_quick_exit(finish);
}

void finish() noexcept {
    Link& state = link();
    pid_t pid = 0;
    {
        std::lock_guard lock(state.mutex);
        if (state.socket < 0) return;
        ::close(state.socket);
        state.socket = -1;
        pid = state.pid;
    }
    // Whatever is still on its list goes now; once the reaper has ended,
    // nothing of the run is left running.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::uint64_t track_home(int parent_fd, std::string_view name, std::string_view path, int home_fd) noexcept {
    Link& state = link();
    if (state.pid == 0) return 0;
    Message message{};
    message.kind = Kind::TrackHome;
    message.ticket = state.next_ticket.fetch_add(1);
    if (name.size() > 256 || path.size() > PATH_MAX) return 0;
    message.name_length = static_cast<std::uint16_t>(name.size());
    message.path_length = static_cast<std::uint16_t>(path.size());
    std::memcpy(message.text, name.data(), name.size());
    std::memcpy(message.text + name.size(), path.data(), path.size());
    const int descriptors[HOME_DESCRIPTORS] = {parent_fd, home_fd};
    send_message(message, descriptors, HOME_DESCRIPTORS);
    return message.ticket;
}

void untrack_home(std::uint64_t ticket) noexcept {
    if (ticket == 0) return;
    Message message{};
    message.kind = Kind::UntrackHome;
    message.ticket = ticket;
    send_message(message, nullptr, 0);
}

void track_group(pid_t group) noexcept { send_group(Kind::TrackGroup, group); }

void untrack_group(pid_t group) noexcept { send_group(Kind::UntrackGroup, group); }

pid_t reaper_pid() noexcept { return link().pid; }

}  // namespace primer::reaper
