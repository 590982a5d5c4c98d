// Shadows the C library's <sys/sysinfo.h> in the portable POSIX build: Linux only.
#error \
    "<sys/sysinfo.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
