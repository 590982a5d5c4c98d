// Work that must meet permission faults. Our tests run as root, whom no
// permission stops, so such work runs in a forked child that first drops to
// the unprivileged user `nobody`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace selftest {

struct UserIds {
    uid_t uid;
    gid_t gid;
};

// The ids of `nobody`; throws when the system has no such user.
UserIds nobody_ids();

// Forks; the child drops its supplementary groups and every group and user id
// to nobody's (setgroups, setresgid, setresuid), checks that it cannot become
// root again, runs `work` and exits with what it returns (an exception exits
// with 125). A child still running after `limit_seconds` dies by SIGALRM, so a
// removal that blocks fails the test instead of hanging it. Returns the
// child's wait status.
int run_as_nobody(const std::function<int()>& work, unsigned limit_seconds = 300);

// What work run as nobody said, and how its child ended.
struct NobodysAnswer {
    int wait_status = 0;  // exit 0 once the text is sent; 3 when it could not be
    std::string text;
};

// Runs `work` as run_as_nobody does and brings back the text it returns
// through a pipe, for a test to compare after the child has ended.
NobodysAnswer ask_as_nobody(const std::function<std::string()>& work, unsigned limit_seconds = 300);

// The same in two steps, for a test that talks to the child while it runs:
// start_as_nobody returns the child's pid, wait_for_child its wait status.
pid_t start_as_nobody(const std::function<int()>& work, unsigned limit_seconds = 300);
int wait_for_child(pid_t pid);

// Gives `path` and everything below it (links themselves, not what they name)
// to nobody.
void give_to_nobody(const std::filesystem::path& path);

}  // namespace selftest
