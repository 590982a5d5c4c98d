// Shadows the C library's <sys/personality.h> in the portable POSIX build: Linux only.
#error \
    "<sys/personality.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
