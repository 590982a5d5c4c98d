// The suite executable has no logic of its own: it starts the reaper that
// cleans up if the suite is killed, then hands its arguments, the registry of
// scenarios and its check of its own variables to the test runner.
#include "reaper.hpp"
#include "registry.hpp"
#include "suite_variables.hpp"
#include "system.hpp"
#include "testrun/run.hpp"

int main(int argc, char** argv) {
    primer::remember_invocation(argc > 0 ? argv[0] : nullptr);
    // First, while the process has a single thread: the reaper is forked.
    primer::reaper::start();
    return testrun::run_main(argc, argv, primer::SCENARIO_REGISTRY, &primer::prepare_run);
}
