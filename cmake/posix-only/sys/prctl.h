// Shadows the C library's <sys/prctl.h> in the portable POSIX build: Linux only.
#error \
    "<sys/prctl.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
