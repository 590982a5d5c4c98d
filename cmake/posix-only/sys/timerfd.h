// Shadows the C library's <sys/timerfd.h> in the portable POSIX build: Linux only.
#error \
    "<sys/timerfd.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
