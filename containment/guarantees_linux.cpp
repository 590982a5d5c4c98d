/*
 * Keeps the defaults of Guarantees, all true, so the notice is empty.
 */
#include "guarantees.hpp"

namespace primer {

Guarantees build_guarantees() noexcept { return Guarantees{}; }

std::string missing_guarantees_notice() { return {}; }

}  // namespace primer
