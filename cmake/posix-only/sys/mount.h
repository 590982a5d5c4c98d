// Shadows the C library's <sys/mount.h> in the portable POSIX build: Linux only.
#error \
    "<sys/mount.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
