/*
 * Runs a test's work in a forked child with the ids of nobody, and hands files over to that user.
 * start_as_nobody forks and drops the privileges, and wait_for_child collects the status;
 * run_as_nobody joins the two, while ask_as_nobody puts a pipe between them to carry text back.
 * The caller needs the privilege to change ids and owners.
 */
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace selftest {

UserIds nobody_ids() {
    const passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr) throw std::runtime_error("no user nobody");
    return {entry->pw_uid, entry->pw_gid};
}

pid_t start_as_nobody(const std::function<int()>& work, unsigned limit_seconds) {
    // Looked up before the fork, so a missing user throws in the caller instead of ending a child.
    const UserIds ids = nobody_ids();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        ::alarm(limit_seconds);
        // The user id goes last: once it is nobody's, the process may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(ids.gid, ids.gid, ids.gid) != 0 ||
            ::setresuid(ids.uid, ids.uid, ids.uid) != 0) {
            ::_exit(126);
        }
        // Becoming root must fail here; otherwise the work would not meet the permission faults it
        // is run for.
        if (::setresuid(0, 0, 0) == 0 || ::geteuid() != ids.uid) ::_exit(127);
        // Stays 125 when work throws, since the exception must not unwind into the child's copy of
        // the test.
        int code = 125;
        try {
            code = work();
        } catch (...) {
        }
        ::_exit(code);
    }
    return pid;
}

NobodysAnswer ask_as_nobody(const std::function<std::string()>& work, unsigned limit_seconds) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    NobodysAnswer answer;
    try {
        const pid_t pid = start_as_nobody(
            [&] {
                ::close(fds[0]);
                const std::string text = work();
                // write may take only part of the text, so the loop goes on from what was sent.
                for (std::size_t sent = 0; sent < text.size();) {
                    const ssize_t wrote = ::write(fds[1], text.data() + sent, text.size() - sent);
                    if (wrote < 0 && errno == EINTR) continue;
                    if (wrote <= 0) return 3;
                    sent += static_cast<std::size_t>(wrote);
                }
                return 0;
            },
            limit_seconds);
        ::close(fds[1]);
        // With the parent's write end closed, read reports the end once the child's is closed too.
        // The -1 keeps the handler below from closing it twice.
        fds[1] = -1;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            answer.text.append(buffer, static_cast<std::size_t>(got));
        }
        // Waiting comes after reading: a child whose text exceeds the pipe's capacity blocks in
        // write until someone reads.
        answer.wait_status = wait_for_child(pid);
    } catch (...) {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
        throw;
    }
    ::close(fds[0]);
    return answer;
}

int wait_for_child(pid_t pid) {
    int status = 0;
    // A signal handled in this process can interrupt waitpid while the child still runs.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    return status;
}

int run_as_nobody(const std::function<int()>& work, unsigned limit_seconds) {
    return wait_for_child(start_as_nobody(work, limit_seconds));
}

void give_to_nobody(const std::filesystem::path& path) {
    const UserIds ids = nobody_ids();
    const auto give = [&](const std::filesystem::path& entry) {
        if (::lchown(entry.c_str(), ids.uid, ids.gid) != 0) {
            throw std::system_error(errno, std::generic_category(), "lchown " + entry.string());
        }
    };
    give(path);
    // symlink_status looks at the link itself, so a link to a directory is given away without
    // entering that directory.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        give(entry.path());
}

}  // namespace selftest
