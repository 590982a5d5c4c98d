// Shadows the C library's <sys/auxv.h> in the portable POSIX build: Linux only.
#error \
    "<sys/auxv.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
