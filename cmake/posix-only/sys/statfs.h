// Shadows the C library's <sys/statfs.h> in the portable POSIX build: Linux only.
#error \
    "<sys/statfs.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
