// Killing the descendants of a child subreaper: whatever left its parent's
// group or session is found and killed, a process whose main thread has
// ended while another runs included; a kept process (a hook leader another
// thread still waits for) is neither killed nor reaped, and what is below it
// is spared unless asked for; what cannot be killed is named. Each case runs
// in a forked child that makes itself the subreaper, so the test process
// keeps its own children as they are; the child reports through its exit
// status. The cases that kill run with each way of finding the tree: the
// kernel's children lists (where it has them) and every process of the
// machine.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "process_tree.hpp"
#include "support/build_guarantees.hpp"
#include "support/private_dir.hpp"
#include "support/unprivileged.hpp"

namespace {

using namespace std::chrono_literals;
using primer::TreeSource;

// The ways of finding the tree this kernel offers, each with its name.
std::vector<std::pair<TreeSource, const char*>> tree_sources() {
    std::vector<std::pair<TreeSource, const char*>> sources;
    if (primer::kernel_lists_children())
        sources.emplace_back(TreeSource::ChildrenLists, "children lists");
    sources.emplace_back(TreeSource::EveryProcess, "every process");
    return sources;
}

// Sets the way for the test's scope (forked children inherit it).
class ScopedTreeSource {
public:
    explicit ScopedTreeSource(TreeSource source) { primer::tree_source_for_tests = source; }
    ~ScopedTreeSource() { primer::tree_source_for_tests = TreeSource::Automatic; }
    ScopedTreeSource(const ScopedTreeSource&) = delete;
    ScopedTreeSource& operator=(const ScopedTreeSource&) = delete;
};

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
    SKIP_WITHOUT_GUARANTEE(
        finds_every_descendant,
        "what leaves a hook's process group is not looked for (no subreaper, no /proc)");
    for (const auto& [source, name] : tree_sources()) {
        SCOPED_TRACE(name);
        const ScopedTreeSource scoped(source);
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
                      if (!ended(below))
                          return 10;  // its parent, the leader, is the one to reap it
                      ::kill(leader, SIGKILL);
                      ::waitpid(leader, nullptr, 0);
                      if (primer::has_other_children({})) return 11;
                      return 0;
                  }),
                  0)
            << "the check that failed, numbered in the test";
    }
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

// Running: a process whose main thread has ended shows 'Z' like an ended
// one, but its task directory still lists the threads that run.
bool running(pid_t pid) {
    if (!ended(pid)) return ::kill(pid, 0) == 0;
    std::error_code error;
    const auto threads = std::distance(
        std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error),
        std::filesystem::directory_iterator());
    return !error && threads > 1;
}

// Not even a zombie: ended and reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Starts the program whose main thread ends first, as a child or as an
// orphan in a session of its own, and waits until its main thread has ended.
// Its pid, or 0.
pid_t start_leader_exits_first(bool orphan) {
    int fds[2];
    if (::pipe(fds) != 0) return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        if (orphan && ::fork() != 0) ::_exit(0);
        if (orphan) ::setsid();
        // Holding no stream of the test's: a failed test that leaves it never waits for it.
        const int null_device = ::open("/dev/null", O_RDWR);
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null_device, fd);
        const pid_t self = ::getpid();
        [[maybe_unused]] const ssize_t ignored = ::write(fds[1], &self, sizeof self);
        ::execl(LEADER_EXITS_FIRST_EXE, LEADER_EXITS_FIRST_EXE, nullptr);
        ::_exit(127);
    }
    pid_t pid = 0;
    const bool told = ::read(fds[0], &pid, sizeof pid) == sizeof pid;
    ::close(fds[0]);
    ::close(fds[1]);
    if (orphan) ::waitpid(child, nullptr, 0);
    if (!told) return 0;
    for (int tries = 0; tries < 1000 && !(ended(pid) && running(pid)); ++tries) {
        std::this_thread::sleep_for(10ms);
    }
    return ended(pid) && running(pid) ? pid : 0;
}

// Shown as 'Z', it runs on: killed, as a child or an orphan, and reaped; a
// child that has truly ended is reaped on the way and left unnamed.
TEST(KillDescendants, KillsAProcessWhoseMainThreadHasEnded) {
    SKIP_WITHOUT_GUARANTEE(
        finds_every_descendant,
        "what leaves a hook's process group is not looked for (no subreaper, no /proc)");
    for (const auto& [source, name] : tree_sources()) {
        SCOPED_TRACE(name);
        const ScopedTreeSource scoped(source);
        EXPECT_EQ(in_subreaper([] {
                      const pid_t child = start_leader_exits_first(false);
                      const pid_t orphan = start_leader_exits_first(true);
                      if (child == 0 || orphan == 0) return 1;
                      const pid_t ended_child = ::fork();
                      if (ended_child == 0) ::_exit(0);
                      siginfo_t info{};
                      ::waitid(P_PID, static_cast<id_t>(ended_child), &info, WEXITED | WNOWAIT);

                      const primer::SweepResult result = primer::kill_descendants({}, true, 5s);
                      int code = 0;
                      if (result.proc_error != 0 || result.left_running || !result.left.empty()) {
                          code = 2;
                      } else if (!gone(child)) {
                          code = 3;
                      } else if (!gone(orphan)) {
                          code = 4;
                      } else if (!gone(ended_child)) {
                          code = 5;
                      } else if (primer::has_other_children({})) {
                          code = 6;
                      }
                      // A failed check leaves nothing running.
                      for (const pid_t pid : {child, orphan}) {
                          if (!gone(pid)) ::kill(pid, SIGKILL);
                      }
                      return code;
                  }),
                  0)
            << "the check that failed, numbered in the test";
    }
}

// The sweep of an unprivileged subreaper over children that stay root: it
// cannot kill them, gives up when its patience runs out, and names them,
// each name as a terminal may show it. Each child is named `names[i]`.
struct Unkillable {
    primer::SweepResult result;
    std::vector<pid_t> pids;
    int status = 0;
};

Unkillable sweep_over_unkillable(const std::vector<std::string>& names) {
    const selftest::UserIds nobody = selftest::nobody_ids();
    int fds[2];
    if (::pipe(fds) != 0) return {};
    Unkillable seen;
    seen.status = in_subreaper([&] {
        std::vector<pid_t> pids;
        for (const std::string& name : names) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(fds[0]);
                ::close(fds[1]);  // the report's end comes when the subreaper ends
                ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
                for (;;) ::pause();
            }
            pids.push_back(child);
        }
        // Only its parent, the subreaper, gives up root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody.gid, nobody.gid, nobody.gid) != 0 ||
            ::setresuid(nobody.uid, nobody.uid, nobody.uid) != 0) {
            return 1;
        }
        const primer::SweepResult result = primer::kill_descendants({}, true, 300ms);
        const std::string report = std::to_string(result.left_running) + "\n" + result.left + "\n";
        std::string pid_text;
        for (const pid_t pid : pids) pid_text += std::to_string(pid) + " ";
        const std::string all = report + pid_text;
        return ::write(fds[1], all.data(), all.size()) == static_cast<ssize_t>(all.size()) ? 0 : 2;
    });
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    std::istringstream lines(text);
    std::string flag;
    std::getline(lines, flag);
    std::getline(lines, seen.result.left);
    seen.result.left_running = flag == "1";
    for (long pid = 0; lines >> pid;) {
        seen.pids.push_back(static_cast<pid_t>(pid));
        ::kill(static_cast<pid_t>(pid), SIGKILL);  // root may
    }
    return seen;
}

TEST(KillDescendants, NamesWhatItCannotKillInTermsATerminalShowsAsTheyAre) {
    SKIP_WITHOUT_GUARANTEE(
        finds_every_descendant,
        "what leaves a hook's process group is not looked for (no subreaper, no /proc)");
    for (const auto& [source, name] : tree_sources()) {
        SCOPED_TRACE(name);
        const ScopedTreeSource scoped(source);
        // Escape sequences, a backslash, a byte beyond ASCII, a bracket.
        const Unkillable one = sweep_over_unkillable({"\x1b[31mred\\\xc3\xa9)"});
        ASSERT_EQ(one.status, 0) << "wait status of the subreaper";
        ASSERT_EQ(one.pids.size(), 1u);
        EXPECT_TRUE(one.result.left_running);
        EXPECT_EQ(one.result.left, std::to_string(one.pids[0]) + " (\\x1b[31mred\\\\\\xc3\\xa9))");

        // Ten: eight named, then how many more.
        std::vector<std::string> names;
        for (int i = 0; i < 10; ++i) names.push_back("worker" + std::to_string(i));
        const Unkillable ten = sweep_over_unkillable(names);
        ASSERT_EQ(ten.status, 0) << "wait status of the subreaper";
        ASSERT_EQ(ten.pids.size(), 10u);
        EXPECT_TRUE(ten.result.left_running);
        std::string left = ten.result.left;
        ASSERT_TRUE(std::regex_match(left, std::regex(R"(((\d+ \(worker\d\), ){8}and 2 more))")))
            << left;
        // Each named pid with its own name, none twice.
        std::set<pid_t> named;
        const std::regex entry(R"((\d+) \(worker(\d)\))");
        for (std::sregex_iterator at(left.begin(), left.end(), entry), end; at != end; ++at) {
            const pid_t pid = std::stoi((*at)[1]);
            EXPECT_EQ(pid, ten.pids[static_cast<std::size_t>(std::stoi((*at)[2]))]) << left;
            named.insert(pid);
        }
        EXPECT_EQ(named.size(), 8u) << left;
    }
}

// After a hook's run: what its group held is waited for, not looked for;
// only a process left outside the group makes the sweep read /proc (here
// every process, to be seen in the result), and it is killed.
TEST(SweepAfterGroup, ReadsProcOnlyForWhatTheHookLeftOutsideItsGroup) {
    SKIP_WITHOUT_GUARANTEE(
        finds_every_descendant,
        "what leaves a hook's process group is not looked for (no subreaper, no /proc)");
    const ScopedTreeSource scoped(TreeSource::EveryProcess);
    for (const bool outside : {false, true}) {
        SCOPED_TRACE(outside ? "a daemon outside the group" : "only the group");
        EXPECT_EQ(in_subreaper([outside] {
                      int fds[2];
                      if (::pipe(fds) != 0) return 1;
                      const pid_t leader = ::fork();
                      if (leader == 0) {
                          ::setpgid(0, 0);
                          start_sleeper(false);  // in the group, below the leader
                          if (outside) start_orphan(fds[1]);
                          [[maybe_unused]] const ssize_t ignored = ::write(fds[1], "", 1);
                          for (;;) ::pause();
                      }
                      pid_t daemon = 0;
                      if (outside && ::read(fds[0], &daemon, sizeof daemon) != sizeof daemon)
                          return 2;
                      char ready = 0;
                      if (::read(fds[0], &ready, 1) != 1) return 3;
                      // Out of the group before the group is killed.
                      while (outside && ::getsid(daemon) != daemon)
                          std::this_thread::sleep_for(1ms);
                      ::kill(-leader, SIGKILL);
                      ::waitpid(leader, nullptr, 0);

                      const primer::SweepResult result = primer::sweep_after_group(leader, 5s);
                      if (result.proc_error != 0 || result.left_running) return 4;
                      if (result.read_every_process != outside) return 5;
                      if (outside && !gone(daemon)) return 6;
                      return primer::has_other_children({}) ? 7 : 0;
                  }),
                  0)
            << "the check that failed, numbered in the test";
    }
}

// A directory laid out as /proc is: PID/task/TID/children for each thread.
void lay_out(const std::filesystem::path& root,
             const std::vector<std::tuple<pid_t, pid_t, std::string>>& lists) {
    for (const auto& [pid, thread, children] : lists) {
        const auto dir = root / std::to_string(pid) / "task" / std::to_string(thread);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "children") << children;
    }
}

// The children lists as the kernel writes them: every thread's list counts,
// a pid named twice (handed from one thread to another meanwhile) is one
// process, a process gone meanwhile has no descendants, and the walk stops
// at a kept process unless told to go below it.
TEST(ListDescendants, WalksEveryThreadsChildrenListParentsFirst) {
    SKIP_WITHOUT_GUARANTEE(
        finds_every_descendant,
        "what leaves a hook's process group is not looked for (no subreaper, no /proc)");
    selftest::PrivateDir dir("proc");
    lay_out(dir.path(), {{100, 100, "200 201 "},
                         {100, 101, "202 200 "},
                         {200, 200, "300 301"},
                         {201, 201, "400 "},
                         {202, 202, ""},
                         {400, 400, "500 "}});
    std::filesystem::create_directories(dir.path() / "999" /
                                        "task");  // a process with no thread left
    const int proc_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(proc_fd, 0);
    struct Case {
        const char* what;
        pid_t root;
        std::vector<pid_t> kept;
        bool below_kept;
        bool listed;
        std::vector<pid_t> found;
    };
    const std::vector<Case> cases = {
        {"the whole tree", 100, {}, false, true, {200, 201, 202, 300, 301, 400, 500}},
        {"not below a kept process", 100, {201}, false, true, {200, 201, 202, 300, 301}},
        {"below a kept process when asked",
         100,
         {201},
         true,
         true,
         {200, 201, 202, 300, 301, 400, 500}},
        {"a subtree", 201, {}, false, true, {400, 500}},
        {"no children", 202, {}, false, true, {}},
        {"no thread left", 999, {}, false, true, {}},
        {"no such process", 777, {}, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<pid_t> found = {1};  // replaced, not added to
        EXPECT_EQ(primer::list_descendants(proc_fd, c.root, c.kept, c.below_kept, found), c.listed);
        EXPECT_EQ(found, c.found);
    }
    ::close(proc_fd);
}

}  // namespace
