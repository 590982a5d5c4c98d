// Starts the reaper, hands it a home and a running process group as the suite
// does, and then ends in the way the test asks: killed by SIGKILL, or a clean
// exit after untracking both. The reaper's tests watch what is left.
//
//   reaper_probe kill|exit|swap|untold DIR
//
// DIR is where the home is made (as the suite's TMPDIR). The probe prints the
// reaper's pid and the group's pid, one a line, before it ends. "swap" renames
// the home away and puts a link to DIR/outside in its place before it is killed.
// "untold" never tells the reaper of the group, as when the suite dies between
// starting a hook and telling of it: the hook carries its home in KVR_HOME.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "reaper.hpp"

extern char** environ;

namespace {

int fail(const char* what) {
    std::perror(what);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: reaper_probe kill|exit|swap|untold DIR");
    const std::string mode = argv[1];
    const std::string dir = argv[2];
    primer::reaper::start();

    const int parent_fd = ::open(dir.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent_fd < 0) return fail("open DIR");
    if (::mkdirat(parent_fd, ".tmpPROBE", 0700) != 0) return fail("mkdir home");
    const int home_fd = ::openat(parent_fd, ".tmpPROBE", O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (home_fd < 0) return fail("open home");
    if (::mkdirat(home_fd, "inner", 0500) != 0) return fail("mkdir inner");
    const std::string home_path = dir + "/.tmpPROBE";
    const std::uint64_t ticket = primer::reaper::track_home(parent_fd, ".tmpPROBE", home_path, home_fd);
    ::setenv("KVR_HOME", home_path.c_str(), 1);

    // A "hook" in a group of its own, with a second process in that group.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    char shell[] = "/bin/sh";
    char flag[] = "-c";
    char script[] = "sleep 300 & echo $! >\"$1\"; exec sleep 300";
    char name[] = "probe-hook";
    std::string pid_file = dir + "/background.pid";
    char* spawn_argv[] = {shell, flag, script, name, pid_file.data(), nullptr};
    pid_t hook = 0;
    if (::posix_spawn(&hook, shell, nullptr, &attributes, spawn_argv, environ) != 0) return fail("spawn");
    ::posix_spawnattr_destroy(&attributes);
    if (mode != "untold") primer::reaper::track_group(hook);
    // The background pid is written once the shell has started it.
    for (int i = 0; i < 500; ++i) {
        struct stat info {};
        if (::stat(pid_file.c_str(), &info) == 0 && info.st_size > 0) break;
        ::usleep(10000);
    }

    std::printf("%d\n%d\n", static_cast<int>(primer::reaper::reaper_pid()), static_cast<int>(hook));
    std::fflush(stdout);

    if (mode == "exit") {
        ::kill(-hook, SIGKILL);
        primer::reaper::untrack_group(hook);
        ::unlinkat(home_fd, "inner", AT_REMOVEDIR);
        ::unlinkat(parent_fd, ".tmpPROBE", AT_REMOVEDIR);
        primer::reaper::untrack_home(ticket);
        return 0;
    }
    if (mode == "swap") {
        if (::renameat(parent_fd, ".tmpPROBE", parent_fd, "moved-home") != 0) return fail("rename");
        if (::symlinkat("outside", parent_fd, ".tmpPROBE") != 0) return fail("symlink");
    }
    ::raise(SIGKILL);
    return 3;
}
