// Holds a process stopped the one way a SIGCONT cannot undo: as its tracer,
// in a ptrace stop. A hook that runs this on the suite's reaper turns the
// reaper off for as long as this lives.
//
//   ptrace_stopper PID
//
// Prints nothing; exits 2 when it cannot stop PID, otherwise waits until it
// is killed (which lets PID go on).
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const pid_t pid = static_cast<pid_t>(std::strtol(argv[1], nullptr, 10));
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0 ||
        ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) {
        std::perror("ptrace");
        return 2;
    }
    int status = 0;
    if (::waitpid(pid, &status, __WALL) != pid) return 2;
    // Whatever it is sent now waits here, SIGCONT included; only SIGKILL ends it.
    for (;;) ::pause();
}
