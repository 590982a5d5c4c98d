// Whether this build runs under the address or thread sanitizer. Both reserve
// far more address space than any limit a test can set, and hold on to freed
// memory for a while. GCC tells with its __SANITIZE_*__ macros, clang through
// __has_feature (which GCC 12 lacks).
#pragma once

namespace selftest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif

}  // namespace selftest
