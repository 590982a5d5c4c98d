/*
 * Switches off the guarantees that the portable build cannot keep and words the notice that says
 * so.
 */
#include "guarantees.hpp"

namespace primer {

Guarantees build_guarantees() noexcept {
    // The defaults are true, so a field added to Guarantees counts as kept here until it is set to
    // false, and the notice below needs a clause for it.
    Guarantees guarantees;
    guarantees.finds_every_descendant = false;
    guarantees.cleans_up_after_sigkill = false;
    guarantees.continues_a_stopped_suite = false;
    guarantees.pid_namespaces = false;
    guarantees.tells_bind_mounts = false;
    return guarantees;
}

std::string missing_guarantees_notice() {
    return "note: this is the portable POSIX build: processes a hook starts outside its process "
           "group are not looked for and may outlive the run, a suite killed by SIGKILL may "
           "leave homes and hook processes behind, a hook that stops the suite stops the run, "
           "PRIMER_HOOK_ISOLATION=pid is refused, and a bind mount in a home is told from a "
           "directory only by its device\n";
}

}  // namespace primer
