// Shadows the C library's <sys/random.h> in the portable POSIX build: Linux only.
#error \
    "<sys/random.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
