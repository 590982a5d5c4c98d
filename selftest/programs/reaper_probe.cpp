// Starts the reaper, has it make a home and start a hook as the suite does,
// and then ends in the way the test asks: killed by SIGKILL, or a clean exit
// after ending the hook and removing the home. The reaper's tests watch what
// is left.
//
//   reaper_probe kill|exit|swap|request|hook-request DIR
//
// DIR is where the home ".tmpPROBE" is made (as the suite's TMPDIR). The
// probe prints the reaper's pid and the hook's pid, one a line, before it
// ends; the hook writes the pid of a second process in its group to
// DIR/background.pid. "swap" renames the home away and puts a link to
// DIR/outside in its place before it is killed. "request" is killed right
// after it has asked the reaper to make the home, before the answer: the home
// is made, but the probe never learns of it. "hook-request" is killed the same
// way once it has asked the reaper to start the hook; the hook and its
// background process carry PRIMER_PROBE_MARK=DIR in their environment.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hook_processes.hpp"
#include "posix_io.hpp"
#include "reaper.hpp"

extern char** environ;

namespace {

int fail(const char* what) {
    std::perror(what);
    return 2;
}

void kill_self() noexcept { ::raise(SIGKILL); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: reaper_probe kill|exit|swap|request|hook-request DIR");
    const std::string mode = argv[1];
    const std::string dir = argv[2];
    primer::reaper::start();
    std::printf("%d\n", static_cast<int>(primer::reaper::reaper_pid()));
    std::fflush(stdout);

    const int parent_fd = ::open(dir.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent_fd < 0) return fail("open DIR");
    if (mode == "request") primer::reaper::after_request_sent_for_tests = kill_self;
    const std::optional<primer::reaper::MadeHome> made =
        primer::reaper::make_home(parent_fd, ".tmpPROBE");
    if (!made || made->error != 0) return fail("make home");
    const primer::reaper::MadeHome& home = *made;
    if (::mkdirat(home.home_fd.get(), "inner", 0500) != 0) return fail("mkdir inner");

    // A "hook" in a group of its own, with a second process in that group.
    const std::string pid_file = dir + "/background.pid";
    std::vector<std::string> words = {
        "/bin/sh", "-c", "sleep 300 & echo $! >\"$1\"; exec sleep 300", "probe-hook", pid_file};
    std::vector<char*> hook_argv = primer::c_array(words);
    const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::setenv("PRIMER_PROBE_MARK", dir.c_str(), 1);
    if (mode == "hook-request") primer::reaper::after_request_sent_for_tests = kill_self;
    const primer::HookStart start{
        hook_argv.data(), environ, false, {null_device, null_device, STDERR_FILENO}};
    const primer::SysResult<pid_t> started = primer::start_live_group(start);
    if (!started) {
        errno = started.error();
        return fail("start hook");
    }
    const pid_t hook = *started;
    // The background pid is written once the shell has started it.
    for (int i = 0; i < 500; ++i) {
        struct stat info {};
        if (::stat(pid_file.c_str(), &info) == 0 && info.st_size > 0) break;
        ::usleep(10000);
    }
    std::printf("%d\n", static_cast<int>(hook));
    std::fflush(stdout);

    if (mode == "exit") {
        primer::kill_live_group(hook);
        primer::end_live_group(hook);
        ::unlinkat(home.home_fd.get(), "inner", AT_REMOVEDIR);
        ::unlinkat(parent_fd, ".tmpPROBE", AT_REMOVEDIR);
        primer::reaper::forget_home(home.ticket);
        return 0;
    }
    if (mode == "swap") {
        if (::renameat(parent_fd, ".tmpPROBE", parent_fd, "moved-home") != 0) return fail("rename");
        if (::symlinkat("outside", parent_fd, ".tmpPROBE") != 0) return fail("symlink");
    }
    ::raise(SIGKILL);
    return 3;
}
