// What the build under test guarantees (guarantees.hpp): a test of a
// guarantee the portable POSIX build lacks is skipped there, saying which.
#pragma once

#include <gtest/gtest.h>

#include "guarantees.hpp"

namespace selftest {

// The build's guarantees, for the skips below.
inline const primer::Guarantees& guarantees() {
    static const primer::Guarantees kept = primer::build_guarantees();
    return kept;
}

// Whether the build lacks any guarantee: the portable POSIX build.
inline bool portable_build() { return !primer::missing_guarantees_notice().empty(); }

}  // namespace selftest

// Skips the running test, with its reason, when the build lacks `guarantee`
// (a field of primer::Guarantees).
#define SKIP_WITHOUT_GUARANTEE(guarantee, reason)                                     \
    do {                                                                              \
        if (!::selftest::guarantees().guarantee)                                      \
            GTEST_SKIP() << "the portable POSIX build lacks this guarantee: " reason; \
    } while (false)

// Skips the running test in the portable POSIX build, which checks what the
// test does in another way or not at all: `reason` says which.
#define SKIP_IN_PORTABLE_BUILD(reason)                                                         \
    do {                                                                                       \
        if (::selftest::portable_build()) GTEST_SKIP() << "the portable POSIX build: " reason; \
    } while (false)
