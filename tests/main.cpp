// The suite executable has no logic of its own: it hands its arguments and the
// registry of scenarios to the test runner.
#include "registry.hpp"
#include "testrun/run.hpp"

int main(int argc, char** argv) {
    return testrun::run_main(argc, argv, primer::SCENARIO_REGISTRY);
}
