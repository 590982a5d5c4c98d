// The clock a test's run time is measured by. It starts just before the
// test's body; a test whose first part is waiting for others (a lock that
// several tests share, a slot on a device) restarts it once that wait is over,
// so that its reported time, its time limit and its 60-second notice count
// its own work only.
#pragma once

namespace testrun {

// "My own work starts now": the run time of the test running on this thread
// counts from here. Later calls restart it again. Outside a test's own thread
// (a thread the test started, the main thread) it does nothing.
void restart_test_clock() noexcept;

}  // namespace testrun
