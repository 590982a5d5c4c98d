// What the suite and its reaper say to each other (reaper.hpp tells why there
// is a reaper). They share a SOCK_SEQPACKET socket: one request a datagram,
// one reply a datagram, descriptors beside them (a home's parent, a hook's
// three streams and its plan). A hook's arguments and environment travel in a
// memory file, since an environment can be larger than any datagram. The
// suite's side is reaper_client_linux.cpp, the reaper's reaper_service_linux.cpp.
#pragma once

#include <limits.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "containment.hpp"
#include "posix_io.hpp"
#include "process_tree.hpp"

namespace primer::reaper::protocol {

// A hook's arguments and environment; far above what exec accepts.
constexpr off_t LARGEST_PLAN = off_t{256} << 20;

enum class Kind : std::uint8_t {
    MakeHome = 1,
    ForgetHome,
    RemoveHome,
    StartHook,
    EndHook,
    KillAll
};

// One request a datagram: the socket keeps their boundaries, so a request is
// read whole or not at all. Descriptors travel beside it.
struct Request {
    Kind kind;
    std::uint64_t ticket;
    pid_t pid;
    std::uint16_t name_length;
    char name[NAME_MAX + 1];
};

struct Reply {
    std::uint64_t ticket;
    int error;
    pid_t pid;
    int wait_status;
    int proc_error;
    bool left_running;
    bool read_every_process = false;
    char left[LEFT_LONGEST + 1] = {};  // SweepResult::left, NUL-terminated
};

// What a sweep met, as a reply carries it.
inline void put_sweep(Reply& reply, const SweepResult& sweep) noexcept {
    reply.proc_error = sweep.proc_error;
    reply.left_running = sweep.left_running;
    reply.read_every_process = sweep.read_every_process;
    const std::size_t length = std::min(sweep.left.size(), LEFT_LONGEST);
    std::memcpy(reply.left, sweep.left.data(), length);
    reply.left[length] = '\0';
}

inline SweepResult sweep_of(const Reply& reply) noexcept {
    SweepResult sweep;
    sweep.proc_error = reply.proc_error;
    sweep.left_running = reply.left_running;
    sweep.read_every_process = reply.read_every_process;
    try {
        sweep.left.assign(reply.left, ::strnlen(reply.left, sizeof reply.left));
    } catch (...) {
    }
    return sweep;
}

constexpr int MOST_DESCRIPTORS = 4;  // a hook's three streams and its plan

// Sends one datagram with `count` descriptors. 0 or an error number.
inline int send_datagram(int socket, const void* data, std::size_t size, const int* fds,
                         int count) noexcept {
    iovec part{const_cast<void*>(data), size};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MOST_DESCRIPTORS)] = {};
    if (count > 0) {
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
        std::memcpy(CMSG_DATA(rights), fds, sizeof(int) * static_cast<std::size_t>(count));
    }
    const ssize_t sent =
        retry_on_eintr([&] { return ::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT); });
    return sent >= 0 ? 0 : errno;
}

// Receives one datagram and the descriptors that came with it (close-on-exec,
// owned by `fds`; any beyond `capacity` are closed). The byte count, 0 at the
// end of the stream, -1 with errno. `truncated`: descriptors were sent that
// this process had no room for.
inline ssize_t receive_datagram(int socket, void* data, std::size_t size, UniqueFd* fds,
                                int capacity, int& count, bool& truncated) noexcept {
    count = 0;
    truncated = false;
    iovec part{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MOST_DESCRIPTORS)];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0) return got;
    truncated = (header.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* piece = CMSG_FIRSTHDR(&header); piece != nullptr;
         piece = CMSG_NXTHDR(&header, piece)) {
        if (piece->cmsg_level != SOL_SOCKET || piece->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t n = (piece->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(piece) + i * sizeof(int), sizeof fd);
            UniqueFd received(fd);
            if (count < capacity) fds[count++] = std::move(received);
        }
    }
    return got;
}

inline void say(std::string_view line) noexcept {
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// A hook's plan: its arguments, environment, and the PATH to look it up on,
// each NUL-terminated after a header of counts and flags. It travels in a memfd,
// since an environment can be larger than any datagram.
struct PlanHeader {
    std::uint32_t argument_count;
    std::uint32_t environment_count;
    std::uint32_t search_path;
    std::uint32_t has_path;
    std::uint32_t own_pid_namespace;
};

// The forked child becomes the reaper: it serves requests on `socket` until
// the suite's end closes, cleans up after the suite and exits.
[[noreturn]] void become_reaper(UniqueFd socket, pid_t suite);

}  // namespace primer::reaper::protocol
