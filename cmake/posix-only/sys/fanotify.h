// Shadows the C library's <sys/fanotify.h> in the portable POSIX build: Linux only.
#error \
    "<sys/fanotify.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
