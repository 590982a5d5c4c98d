// Shadows the C library's <mntent.h> in the portable POSIX build: Linux only.
#error \
    "<mntent.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
