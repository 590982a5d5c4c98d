// Thread cancellation and pthread_exit end a thread by unwinding its stack
// through our frames, and a catch (...) sees that unwinding too. It must go
// on: a handler that sees it rethrows at once, or the C library ends the
// process. It is no C++ exception, so std::current_exception holds nothing;
// that tells it apart with any standard library (GCC's also names it
// abi::__forced_unwind, LLVM's has no such type).
#pragma once

#include <exception>

namespace testrun::detail {

// Inside a catch (...): whether what was caught is such an unwinding (or any
// other exception that is not C++), to be rethrown untouched.
inline bool is_forced_unwind() noexcept { return !std::current_exception(); }

}  // namespace testrun::detail
