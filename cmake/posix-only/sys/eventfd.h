// Shadows the C library's <sys/eventfd.h> in the portable POSIX build: Linux only.
#error \
    "<sys/eventfd.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
