// Killing every descendant of a process, wherever it went: into a session or
// process group of its own, with its environment emptied, with its output
// closed, non-dumpable. A process that has lost its parent is handed by the
// kernel to its nearest ancestor that is a child subreaper
// (PR_SET_CHILD_SUBREAPER) instead of to init, so below a subreaper nothing a
// hook starts can leave the tree; this walks that tree.
//
// The kernel lists no children of a process (the "children" file of /proc is
// not built into every kernel), so the tree is read from the parent field of
// every /proc/PID/stat; a process that cannot be read at all (no /proc) is
// reported, never guessed at.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <span>
#include <string>

namespace primer {

struct SweepResult {
    // /proc could not be listed: descendants may be left, unseen. The error
    // number says why (ENOENT when it is not mounted, EACCES, ...).
    int proc_error = 0;
    // Some descendant was still there when the patience ran out (a process in
    // an uninterruptible sleep dies only when it leaves it).
    bool left_running = false;
};

// Kills every descendant of the calling process (the root) but the processes
// in `kept`, which are neither killed nor reaped (a hook leader another
// thread still waits for, a reaper), and what lies below them unless
// `kill_below_kept`. Each process is killed through a pidfd opened while it
// was seen to be ours, so a pid reused meanwhile is never hit; children of
// the root that end are reaped, except those in `kept`. Repeats until nothing
// is left running below the root but `kept`, or until `patience` has passed.
SweepResult kill_descendants(std::span<const pid_t> kept, bool kill_below_kept,
                             std::chrono::milliseconds patience) noexcept;

// Whether the calling process has a child that is not in `kept`, alive or
// ended; reaps the ended ones that are not in `kept`. Cheap (no /proc): after
// a run that left nothing it answers false at once.
bool has_other_children(std::span<const pid_t> kept) noexcept;

// The one line, line feed included, that says descendants could not be
// looked for: `proc_error` is why /proc could not be read.
std::string unseen_descendants_warning(int proc_error);

// Whether `pid` has ended (or is gone altogether), without reaping it: it
// need not be a child of the calling process.
bool process_has_ended(pid_t pid) noexcept;

}  // namespace primer
