// Killing the descendants of a child subreaper: whatever left its parent's
// group or session is found and killed, a kept process (a hook leader another
// thread still waits for) is neither killed nor reaped, and what is below it
// is spared unless asked for. Each case runs in a forked child that makes
// itself the subreaper, so the test process keeps its own children as they
// are; the child reports through its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "process_tree.hpp"

namespace {

using namespace std::chrono_literals;

// A process that sleeps until killed, in a session of its own when asked.
pid_t start_sleeper(bool own_session) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (own_session) ::setsid();
        for (;;) ::pause();
    }
    return pid;
}

// A daemon as daemon(3) makes one: its parent ends at once, so it comes to
// the subreaper. Its pid is written to `pipe_fd`.
void start_orphan(int pipe_fd) {
    const pid_t parent = ::fork();
    if (parent == 0) {
        const pid_t daemon = start_sleeper(true);
        [[maybe_unused]] const ssize_t ignored = ::write(pipe_fd, &daemon, sizeof daemon);
        ::_exit(0);
    }
    ::waitpid(parent, nullptr, 0);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Gone, or a zombie.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Neither reaped nor ended: waitid still finds it running.
bool unreaped_and_running(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Runs `check` in a child that is a subreaper; 0 is success, any other code
// names the check that failed.
int in_subreaper(const std::function<int()>& check) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(KillDescendants, KillsOrphansAndSparesAKeptLeaderAndWhatIsBelowIt) {
    EXPECT_EQ(in_subreaper([] {
                  int fds[2];
                  if (::pipe(fds) != 0) return 1;
                  // A leader with a child of its own below it.
                  const pid_t leader = ::fork();
                  if (leader == 0) {
                      ::setpgid(0, 0);
                      const pid_t below = start_sleeper(false);
                      [[maybe_unused]] const ssize_t ignored =
                          ::write(fds[1], &below, sizeof below);
                      for (;;) ::pause();
                  }
                  pid_t below = 0;
                  if (::read(fds[0], &below, sizeof below) != sizeof below) return 2;
                  start_orphan(fds[1]);
                  pid_t orphan = 0;
                  if (::read(fds[0], &orphan, sizeof orphan) != sizeof orphan) return 3;
                  const pid_t kept[] = {leader};
                  if (!primer::has_other_children(kept)) return 4;

                  const primer::SweepResult first = primer::kill_descendants(kept, false, 5s);
                  if (first.proc_error != 0 || first.left_running) return 5;
                  if (alive(orphan)) return 6;  // reaped too: not even a zombie
                  if (!unreaped_and_running(leader) || !alive(below)) return 7;

                  const primer::SweepResult second = primer::kill_descendants(kept, true, 5s);
                  if (second.proc_error != 0 || second.left_running) return 8;
                  if (!unreaped_and_running(leader)) return 9;
                  if (!ended(below)) return 10;  // its parent, the leader, is the one to reap it
                  ::kill(leader, SIGKILL);
                  ::waitpid(leader, nullptr, 0);
                  if (primer::has_other_children({})) return 11;
                  return 0;
              }),
              0)
        << "the check that failed, numbered in the test";
}

TEST(KillDescendants, WithNothingLeftAnswersAtOnceWithoutReadingProc) {
    EXPECT_EQ(in_subreaper([] {
                  if (primer::has_other_children({})) return 1;
                  // An ended child that nobody waits for is reaped on the way.
                  const pid_t child = ::fork();
                  if (child == 0) ::_exit(0);
                  siginfo_t info{};
                  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
                  if (primer::has_other_children({})) return 2;
                  return ::waitpid(child, nullptr, WNOHANG) < 0 ? 0 : 3;
              }),
              0);
}

}  // namespace
