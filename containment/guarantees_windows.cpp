// Windows keeps the guarantees in its own way: a hook run's Job Object finds
// and ends everything the hook started, however the suite ends, and no signal
// stops the suite. PRIMER_HOOK_ISOLATION=pid is refused when the hook starts,
// in the system's words, as where the kernel refuses a PID namespace.
#include "guarantees.hpp"

namespace primer {

Guarantees build_guarantees() noexcept { return Guarantees{}; }

std::string missing_guarantees_notice() { return {}; }

}  // namespace primer
