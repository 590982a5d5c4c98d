// The runner's clean-ups for a run that ends early: each runs once, in the
// order registered, however often they are asked for; one registered after
// they ran runs at once, so nothing registered late is left undone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testrun/early_end.hpp"

namespace {

std::vector<int> calls;

void first() noexcept { calls.push_back(1); }
void second() noexcept { calls.push_back(2); }
void late() noexcept { calls.push_back(3); }

TEST(EarlyEnd, CleanupsRunOnceInTheOrderRegistered) {
    testrun::at_early_end(first);
    testrun::at_early_end(second);
    testrun::at_early_end(first);
    EXPECT_TRUE(calls.empty());
    // From two threads at once, as when a signal comes while the run ends.
    std::thread other(testrun::run_early_end_cleanups);
    testrun::run_early_end_cleanups();
    other.join();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    testrun::at_early_end(late);
    testrun::run_early_end_cleanups();
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
}

}  // namespace
