// Shadows the C library's <sys/xattr.h> in the portable POSIX build: Linux only.
#error \
    "<sys/xattr.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
