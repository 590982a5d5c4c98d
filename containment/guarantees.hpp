// What this build of the library guarantees of a hook run. The Linux build
// keeps every guarantee; the portable POSIX build (PRIMER_PLATFORM=posix),
// which has no child subreaper, no /proc, no pidfds and no namespaces, lacks
// those below, says so once per run, and refuses what it cannot do.
#pragma once

#include <string>

namespace primer {

struct Guarantees {
    // A process a hook started is found and killed wherever it went: out of
    // the hook's process group, its session, its environment, its pipes.
    // Without it only the hook's process group is killed.
    bool finds_every_descendant = true;
    // A suite killed by SIGKILL (or a crash) leaves no home and no hook
    // process behind: a reaper cleans up after it.
    bool cleans_up_after_sigkill = true;
    // A hook that stops the suite (SIGSTOP, SIGTSTP) does not stop the run:
    // the reaper continues it.
    bool continues_a_stopped_suite = true;
    // PRIMER_HOOK_ISOLATION=pid: each hook in a PID namespace of its own.
    bool pid_namespaces = true;
    // Mount points in a home are told apart from ordinary directories by
    // their mount, bind mounts of the same file system included; without it,
    // only by their device.
    bool tells_bind_mounts = true;
};

Guarantees build_guarantees() noexcept;

// The one notice, line feed included, that says which guarantees this build
// lacks: empty when it keeps them all.
std::string missing_guarantees_notice();

}  // namespace primer
