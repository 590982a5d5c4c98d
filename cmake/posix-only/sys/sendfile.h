// Shadows the C library's <sys/sendfile.h> in the portable POSIX build: Linux only.
#error \
    "<sys/sendfile.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
