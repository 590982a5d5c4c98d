// Shadows the C library's <sys/epoll.h> in the portable POSIX build: Linux only.
#error \
    "<sys/epoll.h> is Linux-only; the portable POSIX build (PRIMER_PLATFORM=posix) must do without it"
