// Clean-up for a run that ends while tests may still be running: interrupted
// by SIGINT, SIGTERM or SIGHUP, or stopped early (fail-fast, an output error)
// with tests abandoned mid-way. The runner knows nothing of what the tests
// hold; they register what must be undone.
#pragma once

namespace testrun {

using EarlyEndCleanup = void (*)() noexcept;

// Registers `cleanup` (once, however often it is registered). Callable from
// any thread. After the clean-ups have run, later registrations run at once.
void at_early_end(EarlyEndCleanup cleanup);

// Runs every registered clean-up once, in the order registered. A second call,
// from any thread, waits until the first has finished and does nothing more.
void run_early_end_cleanups() noexcept;

}  // namespace testrun
