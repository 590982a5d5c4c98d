// Removing a scenario home through its descriptor, against trees a hostile
// hook leaves: modes that stop the owner, special files, links out of the
// home, odd names, trees far deeper than the descriptor limit, and a home
// moved or replaced while it is removed. Permission cases run as nobody; every
// case checks that a directory outside the home is unchanged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "home_removal.hpp"
#include "mount_id.hpp"
#include "sentinel_file.hpp"
#include "support/build_guarantees.hpp"
#include "support/fake_hook.hpp"
#include "support/hook_scripts.hpp"
#include "support/notice_capture.hpp"
#include "support/scoped_variable.hpp"
#include "support/suite_child.hpp"
#include "support/text_assertions.hpp"
#include "support/tree_snapshot.hpp"
#include "support/unprivileged.hpp"
#include "testrun/environment.hpp"
#include "testrun/failure.hpp"
#include "testrun/os_error.hpp"

namespace {

namespace fs = std::filesystem;
using primer::RemovalSeam;
using primer::RemovalTrouble;
using selftest::contains;
using selftest::PrivateDir;
using selftest::read_file;

const std::string HOME_NAME = ".tmpHoMe42";
constexpr mode_t READ_ONLY_DIR = 0500;

void make_dir(const fs::path& path, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void make_file(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_link(const fs::path& target, const fs::path& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

void make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof address.sun_path) << path;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ::close(fd);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A test's own tree: `outside`, which no removal may change, and `base`, the
// temporary directory that holds the home. Both belong to nobody, so that a
// removal that strayed outside as nobody could change them.
class Sandbox {
public:
    Sandbox() {
        ::chmod(dir_.path().c_str(), 0755);
        make_dir(outside());
        make_file(outside() / "file", "outside bytes\n");
        make_file(outside() / "last-seen-version.json", R"({"version":"OUTSIDE-SECRET"})");
        make_dir(outside() / "read-only");
        make_file(outside() / "read-only" / "inner", "inner", 0400);
        make_dir(outside() / "closed");
        make_file(outside() / "closed" / "inner", "closed");
        ::chmod((outside() / "read-only").c_str(), READ_ONLY_DIR);
        ::chmod((outside() / "closed").c_str(), 0);
        make_dir(base(), 0700);
        make_dir(home(), 0700);
    }
    const fs::path& root() const { return dir_.path(); }
    fs::path outside() const { return dir_.path() / "outside"; }
    fs::path base() const { return dir_.path() / "base"; }
    fs::path home() const { return base() / HOME_NAME; }

    // Hands everything to nobody and remembers what `outside` holds.
    void seal() {
        selftest::give_to_nobody(outside());
        selftest::give_to_nobody(base());
        outside_before_ = selftest::tree_snapshot(outside());
    }
    void expect_outside_unchanged() const {
        EXPECT_EQ(selftest::tree_snapshot(outside()), outside_before_);
    }

private:
    PrivateDir dir_{"removal"};
    selftest::TreeSnapshot outside_before_;
};

struct ChildReport {
    int status = -1;  // the child's wait status
    bool removed = false;
    RemovalTrouble trouble;

    void record(const primer::RemovalResult& removal) {
        removed = removal.gone;
        trouble = removal.trouble;
    }
};

// Sends a child's report to its parent: 0 once sent, 3 otherwise.
int send_report(int report_fd, const ChildReport& report) {
    return ::write(report_fd, &report, sizeof report) == static_cast<ssize_t>(sizeof report) ? 0
                                                                                             : 3;
}

// What the child sent, if it sent it whole; the wait status stays.
void receive_report(int read_fd, ChildReport* report) {
    ChildReport sent;
    if (::read(read_fd, &sent, sizeof sent) == static_cast<ssize_t>(sizeof sent)) {
        report->removed = sent.removed;
        report->trouble = sent.trouble;
    }
}

// Opens the base and the home as the suite does when it makes the home (the
// hook has not changed anything yet: root opens them whatever their modes),
// then runs `remove` as nobody in a child, which sends back its ChildReport
// through `report_fd` and returns its exit status.
ChildReport remove_in_child_as_nobody(
    const Sandbox& sandbox,
    const std::function<int(int parent_fd, int home_fd, int report_fd)>& remove) {
    const int parent_fd = ::open(sandbox.base().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int home_fd =
        ::open(sandbox.home().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int pipe_fds[2];
    if (parent_fd < 0 || home_fd < 0 || ::pipe(pipe_fds) != 0)
        throw std::runtime_error("cannot open the sandbox");
    ChildReport report;
    report.status =
        selftest::run_as_nobody([&] { return remove(parent_fd, home_fd, pipe_fds[1]); });
    ::close(pipe_fds[1]);
    receive_report(pipe_fds[0], &report);
    ::close(pipe_fds[0]);
    ::close(parent_fd);
    ::close(home_fd);
    return report;
}

// Removes the home as nobody; `before` runs in the child first.
ChildReport remove_as_nobody(const Sandbox& sandbox, const RemovalSeam* seam = nullptr,
                             const std::function<void()>& before = {}) {
    return remove_in_child_as_nobody(sandbox, [&](int parent_fd, int home_fd, int report_fd) {
        if (before) before();
        ChildReport result;
        result.record(primer::remove_home_at(parent_fd, HOME_NAME.c_str(), home_fd, seam));
        return send_report(report_fd, result);
    });
}

// ---------------------------------------------------------------- trees

struct TreeCase {
    const char* name;
    std::function<void(const fs::path& home, const fs::path& outside)> build;
    std::function<void(const fs::path& home)> after_seal =
        {};  // runs as root after the tree went to nobody
    bool removed = true;
    int error = 0;
    std::vector<std::string> left = {};  // names left in the home when it stays
};

// Its label, not its bytes, names the case in test lists (ctest -N).
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

void read_only_at_several_depths(const fs::path& h, const fs::path&) {
    make_dir(h / "a");
    make_file(h / "a" / "f", "1");
    make_dir(h / "a" / "b");
    make_dir(h / "a" / "b" / "c");
    make_file(h / "a" / "b" / "c" / "f", "2", 0444);
    make_dir(h / "a" / "b" / "c" / "d");
    make_file(h / "a" / "b" / "c" / "d" / "f", "3");
    ::chmod((h / "a" / "b" / "c" / "d").c_str(), 0555);
    ::chmod((h / "a" / "b" / "c").c_str(), READ_ONLY_DIR);
    ::chmod((h / "a").c_str(), READ_ONLY_DIR);
}

void unreadable_at_several_depths(const fs::path& h, const fs::path&) {
    make_dir(h / "x");
    make_file(h / "x" / "f", "1", 0);
    make_dir(h / "x" / "y");
    make_dir(h / "x" / "y" / "z");
    make_file(h / "x" / "y" / "z" / "f", "2", 0);
    make_dir(h / "x" / "y" / "z" / "only-search");
    make_file(h / "x" / "y" / "z" / "only-search" / "f", "3");
    ::chmod((h / "x" / "y" / "z" / "only-search").c_str(), 0100);
    ::chmod((h / "x" / "y" / "z").c_str(), 0300);
    ::chmod((h / "x" / "y").c_str(), 0);
    ::chmod((h / "x").c_str(), 0);
}

void special_files(const fs::path& h, const fs::path&) {
    ASSERT_EQ(::mkfifo((h / "fifo").c_str(), 0600), 0);
    make_dir(h / "sub");
    make_dir(h / "sub" / "deeper");
    ASSERT_EQ(::mkfifo((h / "sub" / "deeper" / "fifo").c_str(), 0), 0);
    make_socket(h / "socket");
    make_socket(h / "sub" / "socket");
    // A device node, if this system lets root make one.
    ::mknod((h / "sub" / "zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5));
    ::chmod((h / "sub").c_str(), READ_ONLY_DIR);
}

void links_out(const fs::path& h, const fs::path& outside) {
    make_link("/", h / "root");
    make_link("..", h / "parent");
    make_link(outside, h / "outside");
    make_link(outside / "file", h / "outside-file");
    make_link(outside / "last-seen-version.json", h / "last-seen-version.json");
    make_link("loop-b", h / "loop-a");
    make_link("loop-a", h / "loop-b");
    make_link(h / "self", h / "self");
    make_dir(h / "ro");
    make_link(outside, h / "ro" / "outside");
    make_link(outside / "read-only", h / "ro" / "read-only");
    make_link("../..", h / "ro" / "up");
    ::chmod((h / "ro").c_str(), READ_ONLY_DIR);
    make_dir(h / "closed");
    make_link(outside / "closed", h / "closed" / "closed");
    ::chmod((h / "closed").c_str(), 0);
}

void odd_names(const fs::path& h, const fs::path&) {
    make_dir(h / "line\nfeed");
    make_file(h / "line\nfeed" / "\n", "lf");
    make_file(h / "line\nfeed" / "\xFF\xFE", "bad utf-8");
    make_dir(h / "\xC3\x28\n");
    make_file(h / "\xC3\x28\n" / "-rf", "dash");
    make_file(h / " ", "space");
    ::chmod((h / "\xC3\x28\n").c_str(), 0);
    ::chmod((h / "line\nfeed").c_str(), READ_ONLY_DIR);
}

void wide(const fs::path& h, const fs::path&) {
    for (int i = 0; i < 1500; ++i) make_file(h / ("file" + std::to_string(i)), "");
    for (int i = 0; i < 40; ++i) {
        make_dir(h / ("dir" + std::to_string(i)));
        make_file(h / ("dir" + std::to_string(i)) / "f", "");
        if (i % 3 == 0) ::chmod((h / ("dir" + std::to_string(i))).c_str(), READ_ONLY_DIR);
    }
}

// Deeper than the directories a removal keeps open, with modes that stop the
// first pass below and above where the walk starts moving directories up.
void deeper_than_the_window(const fs::path& h, const fs::path& outside) {
    fs::path at = h;
    std::vector<fs::path> read_only;
    for (int level = 0; level < 60; ++level) {
        at /= "d";
        make_dir(at);
        make_file(at / "f", "x", 0400);
        if (level % 7 == 3) make_link(outside, at / "out");
        if (level % 11 == 5) read_only.push_back(at);
    }
    for (auto it = read_only.rbegin(); it != read_only.rend(); ++it)
        ::chmod(it->c_str(), READ_ONLY_DIR);
}

void home_itself_closed(const fs::path& h, const fs::path& outside) {
    read_only_at_several_depths(h, outside);
    ::chmod(h.c_str(), 0);
}

void another_users_directory(const fs::path& h, const fs::path&) {
    make_file(h / "mine", "x", 0400);
    make_dir(h / "theirs");
    make_file(h / "theirs" / "f", "theirs");
    make_dir(h / "ro");
    make_file(h / "ro" / "f", "x");
    ::chmod((h / "ro").c_str(), READ_ONLY_DIR);
}

class RemovalOfTrees : public testing::TestWithParam<TreeCase> {};

TEST_P(RemovalOfTrees, RemovesAllAndTouchesNothingOutside) {
    const TreeCase& c = GetParam();
    Sandbox sandbox;
    c.build(sandbox.home(), sandbox.outside());
    if (HasFatalFailure()) return;
    sandbox.seal();
    if (c.after_seal) c.after_seal(sandbox.home());

    const ChildReport report = remove_as_nobody(sandbox);
    ASSERT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0)
        << "wait status " << report.status;
    EXPECT_EQ(report.removed, c.removed);
    EXPECT_EQ(report.trouble.error, c.error) << testrun::describe_os_error(report.trouble.error);
    EXPECT_FALSE(report.trouble.replaced);
    if (c.removed) {
        EXPECT_EQ(names_in(sandbox.base()), std::vector<std::string>{});
    } else {
        EXPECT_EQ(names_in(sandbox.base()), std::vector<std::string>{HOME_NAME});
        EXPECT_EQ(names_in(sandbox.home()), c.left);
    }
    sandbox.expect_outside_unchanged();
}

INSTANTIATE_TEST_SUITE_P(
    HostileTrees, RemovalOfTrees,
    testing::Values(TreeCase{"read_only_directories", &read_only_at_several_depths},
                    TreeCase{"unreadable_directories_and_files", &unreadable_at_several_depths},
                    TreeCase{"fifos_sockets_and_a_device", &special_files},
                    TreeCase{"links_to_root_parent_outside_and_loops", &links_out},
                    TreeCase{"names_with_line_feeds_and_invalid_utf8", &odd_names},
                    TreeCase{"a_wide_directory", &wide},
                    TreeCase{"deeper_than_the_open_directories", &deeper_than_the_window},
                    TreeCase{"home_itself_without_permissions", &home_itself_closed},
                    TreeCase{"a_directory_of_another_user_stays",
                             &another_users_directory,
                             [](const fs::path& h) {
                                 ASSERT_EQ(::lchown((h / "theirs").c_str(), 0, 0), 0);
                             },
                             false,
                             EACCES,
                             {"theirs"}}),
    [](const testing::TestParamInfo<TreeCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------- depth

constexpr int DEEP_LEVELS = 100000;
constexpr int DEEP_READ_ONLY_LEVEL = 50000;
constexpr rlim_t DEEP_DESCRIPTOR_LIMIT = 64;
constexpr std::size_t DEEP_STACK = 64 * 1024;

// Makes DEEP_LEVELS nested directories below `home`, through descriptors (no
// path could name the bottom), owned by nobody, one of them read-only.
void make_deep_tree(const fs::path& home, const fs::path& outside) {
    const selftest::UserIds ids = selftest::nobody_ids();
    int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int read_only_fd = -1;
    for (int level = 1; level <= DEEP_LEVELS; ++level) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << "level " << level;
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0) << "level " << level;
        ASSERT_EQ(::fchown(next, ids.uid, ids.gid), 0);
        if (level == DEEP_READ_ONLY_LEVEL) {
            read_only_fd = next;
        } else if (fd != read_only_fd) {
            ::close(fd);
        }
        fd = next;
    }
    ASSERT_EQ(::mkfifoat(fd, "fifo", 0600), 0);
    ASSERT_EQ(::symlinkat(outside.c_str(), fd, "outside"), 0);
    ::close(fd);
    ASSERT_EQ(::fchmod(read_only_fd, READ_ONLY_DIR), 0);
    ::close(read_only_fd);
}

struct DeepRemoval {
    int parent_fd;
    int home_fd;
    ChildReport result;
};

void* remove_on_small_stack(void* argument) {
    auto* removal = static_cast<DeepRemoval*>(argument);
    removal->result.record(
        primer::remove_home_at(removal->parent_fd, HOME_NAME.c_str(), removal->home_fd));
    return nullptr;
}

// Where the deep tree is made: in memory when the system has /dev/shm, as
// removing 100,000 directories from a disk that discards freed blocks takes
// minutes instead of seconds. The removal works the same on either.
std::string deep_tree_place() {
    struct stat info {};
    if (::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) &&
        ::access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    return fs::temp_directory_path().string();
}

TEST(RemovalDepth, OneHundredThousandLevelsWithSixtyFourDescriptorsAndA64KiBStack) {
    std::optional<selftest::ScopedVariable> place;
    place.emplace("TMPDIR", deep_tree_place());
    Sandbox sandbox;
    place.reset();
    sandbox.seal();
    // Made after the seal, which walks paths: no path reaches the bottom.
    make_deep_tree(sandbox.home(), sandbox.outside());
    if (HasFatalFailure()) return;
    const auto start = std::chrono::steady_clock::now();
    DeepRemoval removal{::open(sandbox.base().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC),
                        ::open(sandbox.home().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                        {}};
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int status = selftest::run_as_nobody([&] {
        const rlimit limit{DEEP_DESCRIPTOR_LIMIT, DEEP_DESCRIPTOR_LIMIT};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 4;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        if (pthread_attr_setstacksize(&attributes, DEEP_STACK) != 0) return 5;
        pthread_t thread;
        if (pthread_create(&thread, &attributes, &remove_on_small_stack, &removal) != 0) return 6;
        pthread_join(thread, nullptr);
        const ChildReport& result = removal.result;
        return ::write(pipe_fds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result)
                   ? 0
                   : 3;
    });
    ::close(pipe_fds[1]);
    ChildReport report;
    const bool reported =
        ::read(pipe_fds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::close(pipe_fds[0]);
    ::close(removal.parent_fd);
    ::close(removal.home_fd);
    if (!report.removed) {
        // The sandbox's own removal walks paths, which cannot reach the bottom.
        const int home_fd = ::open(sandbox.home().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        primer::empty_directory(home_fd);
        ::close(home_fd);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && reported)
        << "wait status " << status;
    EXPECT_TRUE(report.removed) << testrun::describe_os_error(report.trouble.error);
    EXPECT_EQ(names_in(sandbox.base()), std::vector<std::string>{});
    sandbox.expect_outside_unchanged();
    RecordProperty("removal_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count()));
}

// ---------------------------------------------------------------- few descriptors

// Descriptors of the child that removes a home with few to spare: the
// standard streams, then these three.
constexpr int SPARE_PARENT_FD = 3;
constexpr int SPARE_HOME_FD = 4;
constexpr int SPARE_REPORT_FD = 5;

// Removes the home as nobody in a child that holds nothing else, with
// RLIMIT_NOFILE leaving exactly `spare` descriptors free for the removal.
ChildReport remove_with_spare_descriptors(const Sandbox& sandbox, int spare) {
    return remove_in_child_as_nobody(sandbox, [&](int parent_fd, int home_fd, int report_fd) {
        // Out of the way first, so that no dup2 below overwrites another.
        const int moved[] = {::fcntl(parent_fd, F_DUPFD, 100), ::fcntl(home_fd, F_DUPFD, 100),
                             ::fcntl(report_fd, F_DUPFD, 100)};
        if (::dup2(moved[0], SPARE_PARENT_FD) < 0 || ::dup2(moved[1], SPARE_HOME_FD) < 0 ||
            ::dup2(moved[2], SPARE_REPORT_FD) < 0 ||
            ::close_range(SPARE_REPORT_FD + 1, ~0U, 0) != 0) {
            return 4;
        }
        const rlim_t limit = static_cast<rlim_t>(SPARE_REPORT_FD + 1 + spare);
        const rlimit limits{limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) return 5;
        ChildReport result;
        result.record(primer::remove_home_at(SPARE_PARENT_FD, HOME_NAME.c_str(), SPARE_HOME_FD));
        return send_report(SPARE_REPORT_FD, result);
    });
}

void nothing(const fs::path&, const fs::path&) {}

void files_links_and_fifos(const fs::path& h, const fs::path& outside) {
    for (int i = 0; i < 200; ++i)
        make_file(h / ("file" + std::to_string(i)), "x", i % 2 == 0 ? 0400 : 0644);
    make_link(outside, h / "outside");
    ASSERT_EQ(::mkfifo((h / "fifo").c_str(), 0600), 0);
    make_dir(h / "empty");
}

// Thirty levels, each with files and an empty directory, and a wide directory
// of directories beside them.
void nested_and_wide(const fs::path& h, const fs::path& outside) {
    fs::path at = h;
    for (int level = 0; level < 30; ++level) {
        at /= "d";
        make_dir(at);
        make_file(at / "f", "x");
        make_dir(at / "empty");
        if (level % 5 == 0) make_link(outside, at / "out");
    }
    make_dir(h / "wide");
    for (int i = 0; i < 50; ++i) {
        make_dir(h / "wide" / std::to_string(i));
        make_file(h / "wide" / std::to_string(i) / "f", "x");
    }
}

// A directory nobody may read or write at the top, with files and an
// ordinary directory in it: it is opened through a path-only descriptor once,
// to change its mode, and then for reading.
void closed_directory_at_the_top(const fs::path& h, const fs::path&) {
    make_dir(h / "closed");
    make_file(h / "closed" / "f", "x");
    make_dir(h / "closed" / "open");
    make_file(h / "closed" / "open" / "f", "x");
    ::chmod((h / "closed").c_str(), 0);
}

struct FewDescriptorsCase {
    const char* name;
    void (*build)(const fs::path& home, const fs::path& outside);
    int spare;
    bool removed;
    int error;
    std::vector<std::string> left;  // in the home when it stays
};

void PrintTo(const FewDescriptorsCase& c, std::ostream* os) { *os << c.name; }

class RemovalWithFewDescriptors : public testing::TestWithParam<FewDescriptorsCase> {};

TEST_P(RemovalWithFewDescriptors, RemovesTheHomeWithWhatIsLeft) {
    const FewDescriptorsCase& c = GetParam();
    Sandbox sandbox;
    c.build(sandbox.home(), sandbox.outside());
    if (HasFatalFailure()) return;
    sandbox.seal();

    // The portable build reads the top through a descriptor of its own.
    const int top = selftest::portable_build() ? 1 : 0;
    const ChildReport report = remove_with_spare_descriptors(sandbox, c.spare + top);
    ASSERT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0)
        << "wait status " << report.status;
    EXPECT_EQ(report.removed, c.removed);
    EXPECT_EQ(report.trouble.error, c.error) << testrun::describe_os_error(report.trouble.error);
    if (c.removed) {
        EXPECT_EQ(names_in(sandbox.base()), std::vector<std::string>{});
    } else {
        EXPECT_EQ(names_in(sandbox.home()), c.left);
    }
    sandbox.expect_outside_unchanged();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RemovalWithFewDescriptors,
    testing::Values(
        FewDescriptorsCase{"empty_home_none_spare", &nothing, 0, true, 0, {}},
        FewDescriptorsCase{"files_links_fifos_none_spare", &files_links_and_fifos, 0, true, 0, {}},
        FewDescriptorsCase{"directories_one_spare", &nested_and_wide, 1, true, 0, {}},
        FewDescriptorsCase{
            "closed_directory_at_the_top_one_spare", &closed_directory_at_the_top, 1, true, 0, {}},
        // A directory its owner may not write moves up only once its mode
        // is changed, through a descriptor of its own.
        FewDescriptorsCase{
            "read_only_directories_two_spare", &read_only_at_several_depths, 2, true, 0, {}},
        FewDescriptorsCase{
            "deeper_than_the_open_directories_two_spare", &deeper_than_the_window, 2, true, 0, {}},
        // Nothing to read a directory with: everything else goes, and the
        // warning says why the rest stayed.
        FewDescriptorsCase{
            "directories_none_spare", &nested_and_wide, 0, false, EMFILE, {"d", "wide"}}),
    [](const testing::TestParamInfo<FewDescriptorsCase>& param) {
        return std::string(param.param.name);
    });

// ---------------------------------------------------------------- mounts

// Exit status of a child that could not have a mount namespace of its own
// (not root, or a container that forbids it).
constexpr int NO_PRIVATE_MOUNTS = 77;

// Runs `work` as root in a child with a private mount namespace: what it
// mounts is never seen outside and goes when the child ends. Returns the
// child's wait status.
int run_with_private_mounts(const std::function<int()>& work) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::alarm(300);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(NO_PRIVATE_MOUNTS);
        }
        int code = 125;
        try {
            code = work();
        } catch (...) {
        }
        ::_exit(code);
    }
    return selftest::wait_for_child(pid);
}

bool no_private_mounts(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == NO_PRIVATE_MOUNTS;
}

// Both ways of telling a mount id give the same answer, and only a mount
// point (or what is below it) has another id than its surroundings.
TEST(MountIds, StatxAndFdinfoAgree) {
    SKIP_WITHOUT_GUARANTEE(tells_bind_mounts, "no mount ids: neither statx nor /proc");
    Sandbox sandbox;
    make_dir(sandbox.home() / "mnt");
    make_dir(sandbox.home() / "plain");
    make_file(sandbox.home() / "file", "x");
    make_link(sandbox.outside(), sandbox.home() / "link");
    sandbox.seal();
    const int status = run_with_private_mounts([&] {
        if (::mount(sandbox.outside().c_str(), (sandbox.home() / "mnt").c_str(), nullptr, MS_BIND,
                    nullptr) != 0 ||
            ::mount((sandbox.outside() / "file").c_str(), (sandbox.home() / "file").c_str(),
                    nullptr, MS_BIND, nullptr) != 0) {
            return 2;
        }
        const int home = ::open(sandbox.home().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int below =
            ::open((sandbox.home() / "mnt").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (home < 0 || below < 0) return 3;
        const auto ids = [](int fd, const char* name, std::uint64_t& id) {
            const primer::SysResult<std::uint64_t> by_statx = primer::mount_id_by_statx(fd, name);
            const primer::SysResult<std::uint64_t> by_fdinfo = primer::mount_id_by_fdinfo(fd, name);
            if (!by_statx || !by_fdinfo || *by_statx != *by_fdinfo) return false;
            id = *by_statx;
            return true;
        };
        std::uint64_t home_id = 0, mnt_id = 0, below_id = 0, plain_id = 0, file_id = 0, link_id = 0;
        if (!ids(home, "", home_id) || !ids(home, "mnt", mnt_id) || !ids(below, "", below_id) ||
            !ids(home, "plain", plain_id) || !ids(home, "file", file_id) ||
            !ids(home, "link", link_id)) {
            return 4;
        }
        const bool told_apart = mnt_id != home_id && below_id == mnt_id && plain_id == home_id &&
                                file_id != home_id && file_id != mnt_id && link_id == home_id;
        return told_apart ? 0 : 5;
    });
    if (no_private_mounts(status)) GTEST_SKIP() << "needs root and a mount namespace of its own";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    sandbox.expect_outside_unchanged();
}

// A mount made in the child's namespace: `source` ("tmpfs" for a new tmpfs)
// onto `target`, both relative to the sandbox's root.
struct MountSpec {
    std::string source;
    std::string target;
};

struct MountCase {
    const char* name;
    void (*build)(const fs::path& home, const fs::path& outside);
    std::vector<MountSpec> mounts;
    bool as_nobody = false;
    bool removed = false;
    int error = 0;
    std::size_t mount_points = 0;
    std::string mount_point;                             // the first one's path below the home
    std::vector<std::string> left;                       // in the home once the mounts have gone
    void (*after_seal)(const fs::path& home) = nullptr;  // as root, after the tree went to nobody
    bool cut = false;  // the mount point's path is longer than RemovalTrouble keeps
};

// In a private namespace, opens the base and the home as the suite does when
// it makes the home (a descriptor opened in another namespace would not see
// the mounts made in this one), mounts what `c` asks for as the hook would,
// removes the home (as nobody, if asked), and checks from inside that every
// mounted tree still holds what it held: a tmpfs has nothing outside to
// compare with.
ChildReport remove_with_mounts(const Sandbox& sandbox, const MountCase& c) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    ChildReport report;
    report.status = run_with_private_mounts([&] {
        const int parent_fd = ::open(sandbox.base().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int home_fd =
            ::open(sandbox.home().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (parent_fd < 0 || home_fd < 0) return 7;
        // Each mounted tree is held and read back through a descriptor: the
        // removal may have moved the directory that holds it.
        std::vector<int> held;
        const auto snapshot = [&](std::size_t index) {
            const fs::path root = "/proc/self/fd/" + std::to_string(held[index]);
            return fs::is_directory(root) ? selftest::tree_snapshot(root / ".")
                                          : selftest::TreeSnapshot{{".", read_file(root)}};
        };
        std::vector<selftest::TreeSnapshot> before;
        for (const MountSpec& m : c.mounts) {
            const fs::path target = sandbox.root() / m.target;
            const bool mounted = m.source == "tmpfs"
                                     ? ::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m") == 0
                                     : ::mount((sandbox.root() / m.source).c_str(), target.c_str(),
                                               nullptr, MS_BIND, nullptr) == 0;
            if (!mounted) return 2;
            if (m.source == "tmpfs") {
                std::ofstream(target / "on-the-tmpfs") << "mounted";
                if (::mkdir((target / "dir").c_str(), 0700) != 0) return 2;
            }
            held.push_back(::open(target.c_str(), O_PATH | O_CLOEXEC));
            before.push_back(snapshot(held.size() - 1));
        }
        const auto remove = [&] {
            ChildReport result;
            result.record(primer::remove_home_at(parent_fd, HOME_NAME.c_str(), home_fd));
            return send_report(pipe_fds[1], result);
        };
        const int removal = c.as_nobody ? WEXITSTATUS(selftest::run_as_nobody(remove)) : remove();
        if (removal != 0) return removal;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (snapshot(i) != before[i]) return 6;
        }
        return 0;
    });
    ::close(pipe_fds[1]);
    receive_report(pipe_fds[0], &report);
    ::close(pipe_fds[0]);
    return report;
}

void mount_point_at_the_top(const fs::path& h, const fs::path&) {
    make_file(h / "f", "x");
    make_dir(h / "sub");
    make_file(h / "sub" / "f", "x");
    make_dir(h / "mnt");
}

void mount_point_deep(const fs::path& h, const fs::path&) {
    make_dir(h / "a");
    make_file(h / "a" / "f", "x");
    make_dir(h / "a" / "b");
    make_dir(h / "a" / "b" / "c");
    make_file(h / "a" / "b" / "g", "x");
    make_dir(h / "a" / "b" / "c" / "mnt");
}

fs::path chain_of(const fs::path& h, int levels) {
    fs::path at = h;
    for (int level = 0; level < levels; ++level) {
        at /= "d";
        make_dir(at);
        make_file(at / "f", "x");
    }
    make_dir(at / "mnt");
    return at / "mnt";
}

void mount_point_at_the_edge(const fs::path& h, const fs::path&) { chain_of(h, 11); }
void mount_point_below_the_edge(const fs::path& h, const fs::path&) { chain_of(h, 20); }

// Five directories with names of 250 bytes: the mount point's path below the
// home is longer than what is kept of it.
const std::string LONG_NAME(250, 'n');
const std::string LONG_PATH =
    LONG_NAME + "/" + LONG_NAME + "/" + LONG_NAME + "/" + LONG_NAME + "/" + LONG_NAME + "/mnt";

void mount_point_below_long_names(const fs::path& h, const fs::path&) {
    fs::create_directories(h / LONG_PATH);
}

void file_mount_point(const fs::path& h, const fs::path&) {
    make_file(h / "f", "in the home");
    make_file(h / "g", "x");
}

void files_and_a_directory(const fs::path& h, const fs::path&) {
    make_file(h / "f", "x");
    make_dir(h / "sub");
    make_file(h / "sub" / "f", "x");
}

void mount_point_in_a_directory_of_another_user(const fs::path& h, const fs::path&) {
    make_file(h / "mine", "x");
    make_dir(h / "theirs");
    make_dir(h / "theirs" / "mnt");
}

void give_theirs_to_root(const fs::path& h) {
    ASSERT_EQ(::lchown((h / "theirs").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod((h / "theirs").c_str(), 0555), 0);
}

const std::string HOME_IN_ROOT = "base/" + HOME_NAME;

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class MountsInAHome : public testing::TestWithParam<MountCase> {};

TEST_P(MountsInAHome, AreNeverEnteredAndAreNamed) {
    const MountCase& c = GetParam();
    for (const MountSpec& mount : c.mounts) {
        // A bind mount of the home's own file system into the home, or onto it.
        if (mount.source != "tmpfs" && mount.target.starts_with(HOME_IN_ROOT)) {
            SKIP_WITHOUT_GUARANTEE(tells_bind_mounts,
                                   "a bind mount of the home's file system is told from a "
                                   "directory only by its device, which it shares");
        }
    }
    Sandbox sandbox;
    c.build(sandbox.home(), sandbox.outside());
    if (HasFatalFailure()) return;
    sandbox.seal();
    if (c.after_seal != nullptr) c.after_seal(sandbox.home());
    if (HasFatalFailure()) return;

    const ChildReport report = remove_with_mounts(sandbox, c);
    if (no_private_mounts(report.status)) {
        GTEST_SKIP() << "needs root and a mount namespace of its own";
    }
    ASSERT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0)
        << "wait status " << report.status << " (6: a mounted tree changed)";
    EXPECT_EQ(report.removed, c.removed);
    EXPECT_EQ(report.trouble.error, c.error) << testrun::describe_os_error(report.trouble.error);
    EXPECT_FALSE(report.trouble.replaced);
    EXPECT_EQ(report.trouble.mount_points, c.mount_points);
    EXPECT_EQ(report.trouble.mount_point, c.mount_point);
    EXPECT_EQ(report.trouble.mount_point_cut, c.cut);
    if (c.removed) {
        EXPECT_EQ(names_in(sandbox.base()), std::vector<std::string>{});
    } else {
        EXPECT_EQ(names_in(sandbox.home()), c.left);
    }
    sandbox.expect_outside_unchanged();
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, MountsInAHome,
    testing::Values(MountCase{"outside_bound_at_the_top",
                              &mount_point_at_the_top,
                              {{"outside", HOME_IN_ROOT + "/mnt"}},
                              false,
                              false,
                              0,
                              1,
                              "mnt",
                              {"mnt"}},
                    MountCase{"outside_bound_at_the_top_as_nobody",
                              &mount_point_at_the_top,
                              {{"outside", HOME_IN_ROOT + "/mnt"}},
                              true,
                              false,
                              0,
                              1,
                              "mnt",
                              {"mnt"}},
                    MountCase{"outside_bound_deep_in_the_tree",
                              &mount_point_deep,
                              {{"outside", HOME_IN_ROOT + "/a/b/c/mnt"}},
                              false,
                              false,
                              0,
                              1,
                              "a/b/c/mnt",
                              {"a"}},
                    MountCase{"outside_bound_at_the_edge_of_the_open_levels",
                              &mount_point_at_the_edge,
                              {{"outside", HOME_IN_ROOT + "/d/d/d/d/d/d/d/d/d/d/d/mnt"}},
                              false,
                              false,
                              0,
                              1,
                              "d/d/d/d/d/d/d/d/d/d/d/mnt",
                              {"d"}},
                    // The directory below the open levels that holds it was moved up to
                    // the top as .deep0, where the user now finds it.
                    MountCase{"outside_bound_below_the_open_levels",
                              &mount_point_below_the_edge,
                              {{"outside",
                                HOME_IN_ROOT + "/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/mnt"}},
                              false,
                              false,
                              0,
                              1,
                              ".deep0/d/d/d/d/d/d/d/d/mnt",
                              {".deep0"}},
                    MountCase{"outside_bound_below_names_too_long_to_keep",
                              &mount_point_below_long_names,
                              {{"outside", HOME_IN_ROOT + "/" + LONG_PATH}},
                              false,
                              false,
                              0,
                              1,
                              LONG_PATH.substr(0, primer::MOUNT_POINT_TEXT - 1),
                              {LONG_NAME},
                              nullptr,
                              true},
                    MountCase{"outside_file_bound_onto_a_file",
                              &file_mount_point,
                              {{"outside/file", HOME_IN_ROOT + "/f"}},
                              false,
                              false,
                              0,
                              1,
                              "f",
                              {"f"}},
                    MountCase{"tmpfs_with_files",
                              &mount_point_deep,
                              {{"tmpfs", HOME_IN_ROOT + "/a/b/c/mnt"}},
                              false,
                              false,
                              0,
                              1,
                              "a/b/c/mnt",
                              {"a"}},
                    // The suite's descriptor still holds the home below the mount: the
                    // home is emptied there, and the mount on its path is named.
                    MountCase{"outside_bound_on_the_home_itself",
                              &files_and_a_directory,
                              {{"outside", HOME_IN_ROOT}},
                              false,
                              false,
                              0,
                              1,
                              "",
                              {}},
                    // And the temporary directory's descriptor the directory below a
                    // mount on its path: the home is removed there.
                    MountCase{"outside_bound_on_the_temporary_directory",
                              &files_and_a_directory,
                              {{"outside", "base"}},
                              false,
                              true,
                              0,
                              0,
                              "",
                              {}},
                    // As nobody, a mount point it may not open is where the permissions
                    // would have been added: on the outside directory.
                    MountCase{"closed_outside_directory_in_another_users_directory_as_nobody",
                              &mount_point_in_a_directory_of_another_user,
                              {{"outside/closed", HOME_IN_ROOT + "/theirs/mnt"}},
                              true,
                              false,
                              EPERM,
                              1,
                              "theirs/mnt",
                              {"theirs"},
                              &give_theirs_to_root}),
    [](const testing::TestParamInfo<MountCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------- a home moved away

enum class When { before_removal, between_passes };

struct SwapCase {
    const char* name;
    When when;
    bool by_link;  // else by a directory of the hook's own
};

// Its label, not its bytes, names the case in test lists (ctest -N).
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

struct SwapPaths {
    fs::path base;
    fs::path outside;
    bool by_link;
};

// What a process the hook left behind does: renames the home away and puts
// a link to the outside directory, or a directory of its own, in its place.
void swap_home(void* context) noexcept {
    const auto* paths = static_cast<const SwapPaths*>(context);
    if (::rename((paths->base / HOME_NAME).c_str(), (paths->base / "moved").c_str()) != 0)
        ::_exit(20);
    if (paths->by_link) {
        if (::symlink(paths->outside.c_str(), (paths->base / HOME_NAME).c_str()) != 0) ::_exit(21);
    } else {
        if (::mkdir((paths->base / HOME_NAME).c_str(), 0700) != 0) ::_exit(22);
        std::ofstream(paths->base / HOME_NAME / "its-own", std::ios::binary) << "its own";
        if (::chmod((paths->base / HOME_NAME).c_str(), READ_ONLY_DIR) != 0) ::_exit(23);
    }
}

class HomeSwappedDuringRemoval : public testing::TestWithParam<SwapCase> {};

TEST_P(HomeSwappedDuringRemoval, EmptiesTheHomeWhereItWentAndTouchesNothingElse) {
    const SwapCase& c = GetParam();
    Sandbox sandbox;
    // The read-only directory makes the first pass fail, so the second pass
    // runs after the swap.
    read_only_at_several_depths(sandbox.home(), sandbox.outside());
    make_link(sandbox.outside(), sandbox.home() / "outside");
    sandbox.seal();
    SwapPaths paths{sandbox.base(), sandbox.outside(), c.by_link};
    RemovalSeam seam;
    seam.between_passes = &swap_home;
    seam.context = &paths;

    const ChildReport report = c.when == When::between_passes
                                   ? remove_as_nobody(sandbox, &seam)
                                   : remove_as_nobody(sandbox, nullptr, [&] { swap_home(&paths); });
    ASSERT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0)
        << "wait status " << report.status;
    EXPECT_FALSE(report.removed);
    EXPECT_TRUE(report.trouble.replaced);
    EXPECT_EQ(report.trouble.error, 0) << testrun::describe_os_error(report.trouble.error);
    // What the suite made is emptied through its descriptor, where it went.
    EXPECT_EQ(names_in(sandbox.base() / "moved"), std::vector<std::string>{});
    // What stands at the home's name is left as the hook left it.
    const fs::path at_name = sandbox.base() / HOME_NAME;
    if (c.by_link) {
        EXPECT_EQ(fs::read_symlink(at_name), sandbox.outside());
    } else {
        EXPECT_EQ(names_in(at_name), std::vector<std::string>{"its-own"});
        struct stat info {};
        ASSERT_EQ(::lstat(at_name.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, READ_ONLY_DIR);
    }
    sandbox.expect_outside_unchanged();
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, HomeSwappedDuringRemoval,
    testing::Values(SwapCase{"link_before_removal", When::before_removal, true},
                    SwapCase{"link_between_passes", When::between_passes, true},
                    SwapCase{"directory_before_removal", When::before_removal, false},
                    SwapCase{"directory_between_passes", When::between_passes, false}),
    [](const testing::TestParamInfo<SwapCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------- the line that names a home left

TEST(HomeLeftMessage, IsOneLineNamingThePath) {
    struct Case {
        const char* name;
        std::string path;
        RemovalTrouble trouble;
        std::string line;
    };
    const Case cases[] = {
        {"not removed",
         "/tmp/.tmpAbC123",
         {EACCES, false},
         "warning: scenario home \"/tmp/.tmpAbC123\" was not removed: "
         "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }; remove it by "
         "hand\n"},
        {"no error known",
         "/tmp/.tmpAbC123",
         {0, false},
         "warning: scenario home \"/tmp/.tmpAbC123\" was not removed: "
         "Os { code: 39, kind: DirectoryNotEmpty, message: \"Directory not empty\" }; remove it by "
         "hand\n"},
        {"replaced, emptied",
         "/tmp/.tmpAbC123",
         {0, true},
         "warning: scenario home \"/tmp/.tmpAbC123\" was moved or replaced while in use; its "
         "contents were "
         "removed, and nothing now at that path was touched\n"},
        {"replaced, not emptied",
         "/tmp/.tmpAbC123",
         {EPERM, true},
         "warning: scenario home \"/tmp/.tmpAbC123\" was moved or replaced while in use; not all "
         "its contents "
         "could be removed (Os { code: 1, kind: PermissionDenied, message: \"Operation not "
         "permitted\" }), and "
         "nothing now at that path was touched\n"},
        {"line feed in the path",
         "/tmp/odd\ndir/.tmpAbC123",
         {EACCES, false},
         "warning: scenario home \"/tmp/odd\\ndir/.tmpAbC123\" was not removed: "
         "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }; remove it by "
         "hand\n"},
        // A mount point is named whatever else went wrong: it is what keeps the home.
        {"one mount point",
         "/tmp/.tmpAbC123",
         {EACCES, false, 1, false, "a/mnt"},
         "warning: scenario home \"/tmp/.tmpAbC123\" was not removed: mount point "
         "\"/tmp/.tmpAbC123/a/mnt\" was "
         "left as it is; unmount it, then remove the home by hand\n"},
        {"three mount points",
         "/tmp/.tmpAbC123",
         {0, false, 3, false, "a/mnt"},
         "warning: scenario home \"/tmp/.tmpAbC123\" was not removed: 3 mount points were left as "
         "they are, the "
         "first \"/tmp/.tmpAbC123/a/mnt\"; unmount them, then remove the home by hand\n"},
        {"mounted on the home's own path",
         "/tmp/.tmpAbC123",
         {0, false, 1, false, ""},
         "warning: scenario home \"/tmp/.tmpAbC123\" was not removed: mount point "
         "\"/tmp/.tmpAbC123\" was left as "
         "it is; unmount it, then remove the home by hand\n"},
        {"mount point with a line feed, its path cut",
         "/tmp/.tmpAbC123",
         {0, false, 1, true, "a\nb"},
         "warning: scenario home \"/tmp/.tmpAbC123\" was not removed: mount point "
         "\"/tmp/.tmpAbC123/a\\nb\"... was "
         "left as it is; unmount it, then remove the home by hand\n"},
        {"replaced, a mount point in it",
         "/tmp/.tmpAbC123",
         {0, true, 1, false, "a/mnt"},
         "warning: scenario home \"/tmp/.tmpAbC123\" was moved or replaced while in use; not all "
         "its contents "
         "could be removed (mount point \"a/mnt\" was left as it is), and nothing now at that path "
         "was touched\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(primer::home_left_message(c.path, c.trouble), c.line);
    }
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A scenario's home that something it cannot change keeps: the scenario (as
// nobody) drops its home, and one line on standard error names it; what it
// could remove is gone.
TEST(ScenarioHomeRemoval, AHomeThatCannotBeRemovedIsNamedOnStandardError) {
    Sandbox sandbox;
    sandbox.seal();
    const auto lock = primer::lock_env();
    const selftest::ScopedVariable tmpdir("TMPDIR", sandbox.base().string());
    ASSERT_EQ(::rmdir(sandbox.home().c_str()), 0);
    const fs::path err_path = sandbox.root() / "stderr";
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int to_test[2];
    int to_child[2];
    ASSERT_GE(err_fd, 0);
    ASSERT_EQ(::pipe(to_test), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    const pid_t child = selftest::start_as_nobody([&] {
        if (::dup2(err_fd, STDERR_FILENO) < 0) return 7;
        {
            const primer::ScenarioHome home;
            std::ofstream(home.path() / "mine") << "mine";
            fs::create_directory(home.path() / "ro");
            fs::permissions(home.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
            const std::string line = home.path().string() + "\n";
            if (::write(to_test[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                return 8;
            char go = 0;
            if (::read(to_child[0], &go, 1) != 1) return 9;
        }
        return 0;
    });
    ::close(err_fd);
    ::close(to_test[1]);
    ::close(to_child[0]);
    std::string home_path;
    for (char c = 0; ::read(to_test[0], &c, 1) == 1 && c != '\n';) home_path += c;
    ::close(to_test[0]);
    // Something of another user's, which nobody can neither empty nor chmod.
    const bool prepared = !home_path.empty() && ::mkdir((home_path + "/theirs").c_str(), 0755) == 0;
    if (prepared) make_file(fs::path(home_path) / "theirs" / "f", "theirs");
    const char go = 'g';
    EXPECT_EQ(::write(to_child[1], &go, 1), 1);
    ::close(to_child[1]);
    const int status = selftest::wait_for_child(child);
    ASSERT_TRUE(prepared) << home_path;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

    EXPECT_EQ(fs::path(home_path).parent_path(), sandbox.base());
    EXPECT_EQ(replace_all(read_file(err_path), home_path, "<home>"),
              "warning: scenario home \"<home>\" was not removed: "
              "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }; remove it "
              "by hand\n");
    EXPECT_EQ(names_in(home_path), std::vector<std::string>{"theirs"});
    EXPECT_EQ(names_in(sandbox.base()),
              std::vector<std::string>{fs::path(home_path).filename().string()});
    sandbox.expect_outside_unchanged();
}

// The suite end to end against a hook that renames its home away and leaves a
// link to an outside directory in its place: the scenario reads the sentinel
// of its own home (there is none), never the outside one, changes nothing
// outside, empties the home where it went, and says so on standard error.
TEST(SuiteAgainstAHookThatSwapsItsHome, NeverReadsThroughTheLinkAndSaysWhatItLeft) {
    Sandbox sandbox;
    ASSERT_EQ(::rmdir(sandbox.home().c_str()), 0);
    sandbox.seal();
    const selftest::FakeHook hook(
        "mv \"$KVR_HOME\" \"$FAKE_HOOK_RECORDS/moved\" && ln -s \"$HOOK_TEST_OUTSIDE\" "
        "\"$KVR_HOME\"\n" +
        selftest::print_stdout(selftest::primer_envelope(selftest::GOOD_PRIMER_CONTEXT)));
    selftest::SuiteRun run;
    run.args = {"--exact", "first_install_emits_primer_and_writes_sentinel"};
    run.env = {{"TMPDIR", sandbox.base().string()},
               {"HOOK_TEST_OUTSIDE", sandbox.outside().string()},
               {"PRIMER_HOOK_RUNNER", std::nullopt},
               {std::string(testrun::ENV_NOCAPTURE), std::nullopt},
               {std::string(testrun::ENV_THREADS), std::nullopt}};
    const selftest::SuiteResult result = selftest::run_suite(run);

    EXPECT_TRUE(result.exited && result.exit_code == 101) << result.describe();
    EXPECT_TRUE(contains(result.out, "sentinel must be written at emit time (RHW-03 / T-rhw-05)"));
    EXPECT_FALSE(contains(result.out + result.err, "OUTSIDE-SECRET"));
    const std::vector<std::string> left = names_in(sandbox.base());
    ASSERT_EQ(left.size(), 1u);
    const fs::path at_name = sandbox.base() / left[0];
    EXPECT_EQ(fs::read_symlink(at_name), sandbox.outside());
    EXPECT_EQ(result.err,
              "warning: scenario home \"" + at_name.string() +
                  "\" was moved or replaced while in use; its contents were removed, and nothing "
                  "now at that path was touched\n");
    EXPECT_EQ(names_in(hook.records() / "moved"), std::vector<std::string>{});
    sandbox.expect_outside_unchanged();
}

// Our address-sanitizer preset adds the undefined-behaviour sanitizer, whose
// check of a thrown exception's type takes a pipe: out of descriptors, it
// reports a fault that is not there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZER_NEEDS_DESCRIPTORS = true;
#elif defined(__has_feature)
constexpr bool SANITIZER_NEEDS_DESCRIPTORS =
    __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer);
#else
constexpr bool SANITIZER_NEEDS_DESCRIPTORS = false;
#endif

// The suite end to end where the removal meets its limits: a home with a
// mount in it or on it (only where a mount namespace of our own can be had:
// the suite runs in one, so nothing mounted is seen outside), and eight
// descriptors. Every home is removed or named, and nothing outside changes.
TEST(SuiteAtTheLimitsOfRemoval, RemovesEveryHomeOrNamesWhatKeptIt) {
    enum class Needs { private_mounts, descriptors_for_sanitizers };
    struct Case {
        const char* what;
        std::optional<std::string> hook;  // a fake hook's body; nothing: the stand-in vesk
        std::vector<std::string> wrapper;
        Needs needs;
        int exit_code;
        // The lines about homes on standard error, "<home>" for the home's path.
        std::string home_lines;
        std::optional<std::vector<std::string>> left;  // in the one home left; nothing: none left
    };
    const std::string mount_in_home =
        "mkdir \"$KVR_HOME/mnt\" &&\n"
        "mount --bind \"$HOOK_TEST_OUTSIDE\" \"$KVR_HOME/mnt\" || exit 3\n";
    const std::string mount_on_home =
        "mount --bind \"$HOOK_TEST_OUTSIDE\" \"$KVR_HOME\" || exit 3\n" +
        selftest::print_stdout(selftest::primer_envelope(selftest::GOOD_PRIMER_CONTEXT));
    const std::vector<std::string> private_namespace = {"/usr/bin/unshare", "-m", "--propagation",
                                                        "private", "--"};
    const std::vector<Case> cases = {
        {"eight descriptors",
         std::nullopt,
         {"/usr/bin/prlimit", "--nofile=8", "--"},
         Needs::descriptors_for_sanitizers,
         101,
         "",
         std::nullopt},
        {"a hook that bind-mounts an outside directory into its home",
         selftest::recording_hook(mount_in_home + selftest::well_behaved_body()), private_namespace,
         Needs::private_mounts, 0,
         "warning: scenario home \"<home>\" was not removed: mount point \"<home>/mnt\" was "
         "left as it is; unmount it, then remove the home by hand\n",
         std::vector<std::string>{"mnt"}},
        // The scenario reads its home below the mount: no sentinel there.
        {"a hook that bind-mounts an outside directory onto its home", mount_on_home,
         private_namespace, Needs::private_mounts, 101,
         "warning: scenario home \"<home>\" was not removed: mount point \"<home>\" was left as it "
         "is; unmount it, then remove the home by hand\n",
         std::vector<std::string>{}},
    };
    const bool mounts_allowed = !no_private_mounts(run_with_private_mounts([] { return 0; }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs == Needs::private_mounts && !mounts_allowed) {
            std::cout << "note: skipped \"" << c.what
                      << "\": needs root and a mount namespace of its own\n";
            continue;
        }
        if (c.needs == Needs::private_mounts && !selftest::guarantees().tells_bind_mounts) {
            std::cout << "note: skipped \"" << c.what
                      << "\": the portable POSIX build tells a bind mount of the home's own file "
                         "system from a directory only by its device, which it shares\n";
            continue;
        }
        if (c.needs == Needs::descriptors_for_sanitizers && SANITIZER_NEEDS_DESCRIPTORS) {
            std::cout << "note: skipped \"" << c.what << "\" under this sanitizer\n";
            continue;
        }
        Sandbox sandbox;
        ASSERT_EQ(::rmdir(sandbox.home().c_str()), 0);
        sandbox.seal();
        std::optional<selftest::FakeHook> hook;
        if (c.hook) hook.emplace(*c.hook);
        selftest::SuiteRun run;
        run.args = {"--exact", "first_install_emits_primer_and_writes_sentinel"};
        if (!c.hook) run.args.clear();
        run.wrapper = c.wrapper;
        run.env = {{"TMPDIR", sandbox.base().string()},
                   {"HOOK_TEST_OUTSIDE", sandbox.outside().string()},
                   {"PRIMER_HOOK_RUNNER", std::nullopt},
                   {std::string(testrun::ENV_NOCAPTURE), std::nullopt}};
        if (!c.hook) run.env.emplace_back("PRIMER_BIN_vesk", PRIMER_VESK_EXE);
        const selftest::SuiteResult result = selftest::run_suite(run);

        EXPECT_TRUE(result.exited && result.exit_code == c.exit_code) << result.describe() << "\n"
                                                                      << result.out << result.err;
        const std::vector<std::string> left = names_in(sandbox.base());
        std::string home_lines;
        for (std::size_t at = 0; at < result.err.size();) {
            const std::size_t end = std::min(result.err.find('\n', at), result.err.size() - 1) + 1;
            const std::string line = result.err.substr(at, end - at);
            if (line.starts_with("warning: scenario home ")) home_lines += line;
            at = end;
        }
        if (c.left) {
            ASSERT_EQ(left.size(), 1u) << result.err;
            home_lines = replace_all(home_lines, (sandbox.base() / left[0]).string(), "<home>");
            EXPECT_EQ(names_in(sandbox.base() / left[0]), *c.left);
        } else {
            EXPECT_EQ(left, std::vector<std::string>{});
        }
        EXPECT_EQ(home_lines, c.home_lines);
        sandbox.expect_outside_unchanged();
    }
}

// The sentinel of a live home is read and written through the home's
// descriptor; a path that is not a live home is not followed through a link.
TEST(SentinelOfAReplacedHome, IsReadAndWrittenWhereTheHomeWentNeverThroughTheLink) {
    Sandbox sandbox;
    ASSERT_EQ(::rmdir(sandbox.home().c_str()), 0);
    sandbox.seal();
    const auto lock = primer::lock_env();
    const selftest::ScopedVariable tmpdir("TMPDIR", sandbox.base().string());
    const fs::path moved = sandbox.root() / "moved";
    const fs::path err_path = sandbox.root() / "stderr";
    fs::path home_path;
    std::string stderr_text;
    {
        const int saved_stderr = ::dup(STDERR_FILENO);
        const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(err_fd, 0);
        {
            const primer::ScenarioHome home;
            home_path = home.path();
            primer::write_sentinel_file(home.path(), "9.9.9");
            ASSERT_EQ(::rename(home.path().c_str(), moved.c_str()), 0);
            make_link(sandbox.outside(), home.path());
            EXPECT_EQ(primer::read_sentinel_file(home.path()), R"({"version":"9.9.9"})");
            primer::write_sentinel_file(home.path(), "1.2.3");
            EXPECT_EQ(read_file(moved / "last-seen-version.json"), R"({"version":"1.2.3"})");
            ::dup2(err_fd, STDERR_FILENO);
        }
        ::dup2(saved_stderr, STDERR_FILENO);
        ::close(saved_stderr);
        ::close(err_fd);
    }
    EXPECT_EQ(read_file(err_path),
              "warning: scenario home \"" + home_path.string() +
                  "\" was moved or replaced while in use; its contents were removed, and "
                  "nothing now at that path was touched\n");
    EXPECT_EQ(names_in(moved), std::vector<std::string>{});
    // No longer a live home: the path itself is a link now, and is not followed.
    EXPECT_EQ(primer::read_sentinel_file(home_path), std::nullopt);
    const std::optional<std::string> write_failure =
        selftest::failure_message_of([&] { primer::write_sentinel_file(home_path, "6.6.6"); });
    EXPECT_EQ(write_failure,
              "failed to write sentinel file \"" + (home_path / "last-seen-version.json").string() +
                  "\": Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }");
    sandbox.expect_outside_unchanged();
}

}  // namespace
