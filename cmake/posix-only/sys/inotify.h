// Shadows the C library's <sys/inotify.h> in the portable POSIX build: Linux only.
#error \
    "<sys/inotify.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
