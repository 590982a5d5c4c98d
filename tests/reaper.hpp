// A small process that outlives the suite by a moment and cleans up after it
// when it dies without doing so itself: by SIGKILL, by a crash, by anything.
//
// The suite starts it first, before any thread exists, and tells it over a
// socket of each scenario home (with the home's descriptors) and each hook
// process group as they appear and disappear. When the socket reaches its end
// (the suite has exited, however it ended), the reaper kills the groups and
// removes the homes still on its list, then exits. After a clean run its list
// is empty and the suite waits for it to end, so nothing is left running.
//
// Every call is a no-op when no reaper runs (our own tests that link the suite
// without starting one, or a system that refused the fork).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace primer::reaper {

// Forks the reaper. Call before any thread is started: only a single-threaded
// process can fork safely. Says one line on standard error when it cannot.
void start() noexcept;

// Closes the socket and waits for the reaper to end. Registered to run at
// exit and at quick exit by start(); safe to call more than once.
void finish() noexcept;

// A home: the directory open at `parent_fd` holding the entry `name`, the
// home's path as its hooks are given it (their KVR_HOME), and the home itself
// open at `home_fd`. The reaper keeps its own copies of both descriptors, and
// uses the path only to recognise hooks started too late to be told of.
// Returns the ticket that untrack_home takes (0 when no reaper runs).
std::uint64_t track_home(int parent_fd, std::string_view name, std::string_view path, int home_fd) noexcept;
void untrack_home(std::uint64_t ticket) noexcept;

// A hook's process group, from the moment it is started until the suite has
// killed what was left in it and reaped its leader.
void track_group(pid_t group) noexcept;
void untrack_group(pid_t group) noexcept;

// The reaper's process id, or 0 when none runs (for our tests).
pid_t reaper_pid() noexcept;

}  // namespace primer::reaper
