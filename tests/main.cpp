// The suite executable has no logic of its own: it starts the reaper that
// cleans up if the suite is killed, then hands its arguments and the registry
// of scenarios to the test runner.
#include "reaper.hpp"
#include "registry.hpp"
#include "testrun/run.hpp"

int main(int argc, char** argv) {
    // First, while the process has a single thread: the reaper is forked.
    primer::reaper::start();
    return testrun::run_main(argc, argv, primer::SCENARIO_REGISTRY);
}
