// The Linux side of child_process_platform.hpp: an eventfd, pidfds, /proc.
#include <dirent.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "child_process_platform.hpp"

namespace primer::child_process_platform {

// The counter starts at zero, so pollers see nothing readable until signal() adds to it;
// close-on-exec keeps the descriptor out of started programs.
StopEvent::StopEvent() : read_end_(::eventfd(0, EFD_CLOEXEC)) {
    if (!read_end_.is_open()) throw_errno(errno, "eventfd");
}

UniqueFd open_end_watch(pid_t pid) noexcept {
    // A failed call returns -1, which becomes a descriptor that is not open; nothing is thrown.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Each holder is opened as a pidfd and checked again through it, so a pid
// reused meanwhile is never hit.
void kill_pipe_holders(const std::vector<ino_t>& inodes) {
    const auto holds_pipe = [&inodes](pid_t pid) {
        const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fd_dir.c_str());
        // A process that has ended, or whose descriptors may not be listed, counts as not holding
        // the pipe.
        if (dir == nullptr) return false;
        bool found = false;
        while (const dirent* entry = ::readdir(dir)) {
            char target[64];
            const std::string link = fd_dir + "/" + entry->d_name;
            // readlink adds no terminator, so the length bounds the text. "." and ".." are no
            // links and fail here; a path cut at 63 bytes is too long to match.
            const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
            if (size <= 0) continue;
            const std::string_view text(target, static_cast<std::size_t>(size));
            for (const ino_t inode : inodes) {
                // Inode 51234 matches only the link text "pipe:[51234]".
                if (text == "pipe:[" + std::to_string(inode) + "]") found = true;
            }
        }
        ::closedir(dir);
        return found;
    };
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    std::vector<pid_t> holders;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only wholly numeric names are processes: "42" passes, "self" does not. This process is
        // left out because it may hold ends of the same pipes.
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
        if (holds_pipe(static_cast<pid_t>(pid))) holders.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    for (const pid_t pid : holders) {
        const UniqueFd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (pid_fd.get() < 0 || !holds_pipe(pid)) continue;
        ::syscall(SYS_pidfd_send_signal, pid_fd.get(), SIGKILL, nullptr, 0);
    }
}

}  // namespace primer::child_process_platform
