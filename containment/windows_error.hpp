// Errors of Windows in the form the suite shows errors of the operating
// system: `Os { code: 32, kind: ResourceBusy, message: "The process cannot
// access the file because it is being used by another process." }`, the
// message being the system's own for the code.
#pragma once

#include <string>

namespace primer {

// `code` is a Win32 error code (GetLastError, or RtlNtStatusToDosError of an
// NTSTATUS).
std::string describe_windows_error(unsigned long code);

}  // namespace primer
