// Shadows the C library's <sys/fsuid.h> in the portable POSIX build: Linux only.
#error \
    "<sys/fsuid.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
