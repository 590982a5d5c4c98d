// Included before every source of the portable POSIX build (-include): the
// few functions of glibc's GNU extensions that LLVM's C++ library itself
// calls in its headers on glibc, declared here since the extensions are
// hidden. macOS's C library has all of them but the first, which libc++ does
// not use there. Nothing of ours calls them.
#ifndef PRIMER_LIBCXX_NEEDS_GNU_H
#define PRIMER_LIBCXX_NEEDS_GNU_H

#include <locale.h>
#include <pthread.h>
#include <stdarg.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

int pthread_cond_clockwait(pthread_cond_t* __restrict cond, pthread_mutex_t* __restrict mutex,
                           clockid_t clock, const struct timespec* __restrict abstime);
int vasprintf(char** __restrict ptr, const char* __restrict format, va_list arguments);
long long strtoll_l(const char* __restrict text, char** __restrict end, int base, locale_t locale);
unsigned long long strtoull_l(const char* __restrict text, char** __restrict end, int base,
                              locale_t locale);
float strtof_l(const char* __restrict text, char** __restrict end, locale_t locale);
double strtod_l(const char* __restrict text, char** __restrict end, locale_t locale);
long double strtold_l(const char* __restrict text, char** __restrict end, locale_t locale);

#ifdef __cplusplus
}
#endif

#endif
