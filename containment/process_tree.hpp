// Killing every descendant of a process, wherever it went: into a session or
// process group of its own, with its environment emptied, with its output
// closed, non-dumpable, its main thread ended while another runs. A process
// that has lost its parent is handed by the kernel to its nearest ancestor
// that is a child subreaper (PR_SET_CHILD_SUBREAPER) instead of to init, so
// below a subreaper nothing a hook starts can leave the tree; this walks that
// tree.
//
// The walk starts from what this process knows: whether it has children at
// all (waitid answers without /proc), what is left of a hook's process group,
// and the children the kernel lists for each thread in
// /proc/PID/task/TID/children. Only a kernel built without that list
// (CONFIG_PROC_CHILDREN) makes the sweep read the parent field of every
// /proc/PID/stat on the machine instead; the sweep says when it did. A
// process that cannot be read at all (no /proc) is reported, never guessed
// at.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "native_handle.hpp"

namespace primer {

struct SweepResult {
    // /proc could not be listed: descendants may be left, unseen. The error
    // number says why (ENOENT when it is not mounted, EACCES, ...).
    int proc_error = 0;
    // Some descendant was still there when the patience ran out (a process in
    // an uninterruptible sleep dies only when it leaves it; one of another
    // user cannot be killed).
    bool left_running = false;
    // What was left running, as "PID (name)" joined by ", ", the names
    // escaped for a terminal, at most LEFT_NAMED of them and then how many
    // more: empty when nothing was.
    std::string left;
    // The descendants were looked for among every process of the machine:
    // the kernel lists no children.
    bool read_every_process = false;
};

// How many processes SweepResult::left names; the longest text it can be.
inline constexpr std::size_t LEFT_NAMED = 8;
inline constexpr std::size_t LEFT_LONGEST = 640;

// Kills every descendant of the calling process (the root) but the processes
// in `kept`, which are neither killed nor reaped (a hook leader another
// thread still waits for, a reaper), and what lies below them unless
// `kill_below_kept`. Each process is killed through a pidfd opened while it
// was seen to be ours, so a pid reused meanwhile is never hit; children of
// the root that end are reaped, except those in `kept`. A process whose main
// thread has ended while another of its threads runs is alive, and killed.
// Repeats until nothing is left running below the root but `kept`, or until
// `patience` has passed. With no child at all, answers at once without /proc.
SweepResult kill_descendants(std::span<const ProcessId> kept, bool kill_below_kept,
                             std::chrono::milliseconds patience) noexcept;

// After a hook's run, its leader reaped and its `group` killed, with no
// other hook running: waits a moment for what the group held to end (reaping
// what comes back here), so that whatever is still below this process then
// is what the hook left outside its group, and kills that as
// kill_descendants does. A hook that left nothing outside costs no /proc
// read at all.
SweepResult sweep_after_group(ProcessId group, std::chrono::milliseconds patience) noexcept;

// Whether the calling process has a child that is not in `kept`, alive or
// ended; reaps the ended ones that are not in `kept`. Cheap (no /proc): after
// a run that left nothing it answers false at once.
bool has_other_children(std::span<const ProcessId> kept) noexcept;

// The one line, line feed included, that says descendants could not be
// looked for: `proc_error` is why /proc could not be read.
std::string unseen_descendants_warning(int proc_error);

// The one line, line feed included, that names what a sweep left running
// (SweepResult::left) when its `patience` ran out.
std::string left_running_warning(const std::string& left, std::chrono::milliseconds patience);

// The one line, line feed included, said once in a run whose sweep after a
// hook read every process of the machine.
std::string every_process_note();

// Whether `pid` has ended (or is gone altogether), without reaping it: it
// need not be a child of the calling process. A process whose main thread
// has ended while another runs has not.
bool process_has_ended(ProcessId pid) noexcept;

// Where a sweep finds the tree. Automatic: the kernel's children lists when
// it has them, every process otherwise. Only our tests choose another.
enum class TreeSource { Automatic, ChildrenLists, EveryProcess };
inline TreeSource tree_source_for_tests = TreeSource::Automatic;

// Whether the kernel lists each thread's children (/proc/PID/task/TID/children).
bool kernel_lists_children() noexcept;

// The descendants of `root` that the children lists below `proc_fd` (a /proc,
// or a directory laid out like one) name, parents before their children, none
// twice; below a process in `kept` only with `below_kept`. A process that has
// gone meanwhile has no list and no descendants. False when `root` itself
// has no task directory. Throws std::bad_alloc.
bool list_descendants(int proc_fd, ProcessId root, std::span<const ProcessId> kept, bool below_kept,
                      std::vector<ProcessId>& found);

}  // namespace primer
