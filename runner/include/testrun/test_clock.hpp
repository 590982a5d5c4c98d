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

// "My own work has not started yet": from here until restart_test_clock the
// test waits for others, and an interruption meanwhile says that it was
// waiting rather than how long it had run (two tests shown as running at once
// would read as two doing their work at once, when one only waits for the
// other). Outside a test's own thread it does nothing.
void wait_for_own_work() noexcept;

}  // namespace testrun
