// Runs a command as a child subreaper would that stays in its session (a
// container's init, a service manager): what the command leaves when it dies
// comes back here, and stays in the same session, so the kernel's SIGHUP and
// SIGCONT to an orphaned process group with a stopped member never come.
//
//   subreaper_parent COMMAND [ARGUMENT...]
//
// Waits for the command, then for everything that came back here, and ends
// the way the command ended (by the same signal, or with its exit code).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const pid_t command = ::fork();
    if (command < 0) return 2;
    if (command == 0) {
        ::execv(argv[1], argv + 1);
        std::perror("exec");
        ::_exit(127);
    }
    int status = 0;
    for (;;) {
        int other = 0;
        const pid_t ended = ::wait(&other);
        if (ended < 0 && errno == EINTR) continue;
        if (ended < 0) break;  // ECHILD: all gone
        if (ended == command) status = other;
    }
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
