// Shadows the C library's <sys/signalfd.h> in the portable POSIX build: Linux only.
#error \
    "<sys/signalfd.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
