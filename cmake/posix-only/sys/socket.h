// The C library's <sys/socket.h>, with the Linux-only flags it defines
// whatever the feature macros say made unusable: macOS has none of them.
#include_next <sys/socket.h>
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef MSG_CMSG_CLOEXEC
#define SOCK_CLOEXEC SOCK_CLOEXEC_is_Linux_only
#define SOCK_NONBLOCK SOCK_NONBLOCK_is_Linux_only
#define MSG_CMSG_CLOEXEC MSG_CMSG_CLOEXEC_is_Linux_only
