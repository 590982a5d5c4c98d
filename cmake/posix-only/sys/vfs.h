// Shadows the C library's <sys/vfs.h> in the portable POSIX build: Linux only.
#error \
    "<sys/vfs.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
