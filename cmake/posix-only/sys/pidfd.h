// Shadows the C library's <sys/pidfd.h> in the portable POSIX build: Linux only.
#error \
    "<sys/pidfd.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
