// Shadows the C library's <sys/syscall.h> in the portable POSIX build: Linux only.
#error \
    "<sys/syscall.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
