// The suite's side of the reaper (reaper.hpp): starts it, asks it for homes
// and hooks, and gives it up when it does not answer.
#include "reaper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "containment.hpp"
#include "home_removal.hpp"
#include "reaper_protocol.hpp"

namespace primer::reaper {
namespace {

using namespace protocol;

using Clock = std::chrono::steady_clock;

// The suite waits this long for an answer, continuing the reaper every slice
// in case a hook stopped it, before it gives the reaper up. Every request is
// answered at once (nothing the reaper does for one waits on a hook).
constexpr std::chrono::milliseconds ANSWER_SLICE{50};
constexpr std::chrono::seconds ANSWER_PATIENCE{5};

// The suite's end of the socket. Guarded: one request and its answer at a
// time, and a scenario abandoned at exit never sends on a descriptor that
// finish() closed and something else reused.
struct Link {
    std::mutex mutex;
    UniqueFd socket;
    std::atomic<pid_t> pid{0};
    std::atomic<bool> owns_children{false};
    std::uint64_t next_ticket = 1;
};

Link& link() {
    // Never destroyed: abandoned scenarios may still send while the process ends.
    static Link* state = new Link;
    return *state;
}

constexpr std::string_view FALLBACK_CONSEQUENCE =
    "a suite killed by SIGKILL may leave homes and hook processes behind\n";

void say_not_started(const char* what, int error) noexcept {
    std::string line = "warning: could not start the process that cleans up after an abrupt end (";
    line += what;
    line += ": ";
    line += std::strerror(error);
    line += "); ";
    line += FALLBACK_CONSEQUENCE;
    say(line);
}

// Waits up to `patience` for the reaper to end and reaps it. Whether it did.
bool reap_reaper(pid_t pid, std::chrono::milliseconds patience) noexcept {
    const UniqueFd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto give_up = Clock::now() + patience;
    bool ended = false;
    for (;;) {
        siginfo_t info{};
        const int waited = retry_on_eintr(
            [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG); });
        if (waited != 0) {
            ended = true;  // not ours to wait for any more
            break;
        }
        if (info.si_pid == pid) {
            ended = true;
            break;
        }
        const auto now = Clock::now();
        if (now >= give_up) break;
        // Stopped by a hook, it would never end: continue it.
        ::kill(pid, SIGCONT);
        const auto wait = std::min<Clock::duration>(give_up - now, ANSWER_SLICE);
        const int milliseconds =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        if (pid_fd.is_open()) {
            pollfd ready{pid_fd.get(), POLLIN, 0};
            ::poll(&ready, 1, milliseconds);
        } else {
            ::usleep(static_cast<useconds_t>(milliseconds) * 1000);
        }
    }
    return ended;
}

// Gives the reaper up: killed and reaped, so that by the time this returns
// what it started has come back to this process (the kernel hands a
// process's children to the subreaper as it ends, before it can be waited
// for). Called with the link locked.
void lose_reaper(Link& state, std::string_view why) noexcept {
    const pid_t pid = state.pid.load();
    state.socket.reset();
    state.pid.store(0);
    ::kill(pid, SIGKILL);
    reap_reaper(pid, std::chrono::seconds(2));
    std::string line = "warning: the process that cleans up after an abrupt end ";
    line += why;
    line += "; the suite goes on without it, and ";
    line += FALLBACK_CONSEQUENCE;
    say(line);
}

// Waits until the socket is ready for `events`, continuing the reaper in case
// a hook stopped it. False when it gave the reaper up.
bool await_socket(Link& state, short events) noexcept {
    const auto give_up = Clock::now() + ANSWER_PATIENCE;
    for (;;) {
        pollfd ready{state.socket.get(), events, 0};
        const int count = retry_on_eintr(
            [&] { return ::poll(&ready, 1, static_cast<int>(ANSWER_SLICE.count())); });
        if (count > 0) return true;  // an error or the end shows at the next call
        if (Clock::now() >= give_up) {
            lose_reaper(state,
                        "did not answer within " + std::to_string(ANSWER_PATIENCE.count()) + " s");
            return false;
        }
        ::kill(state.pid.load(), SIGCONT);
    }
}

// What one exchange sends besides its request, and what it waits for.
struct Exchange {
    std::span<const int> fds{};  // descriptors sent with the request
    bool awaits_reply = false;
    std::span<UniqueFd> room{};  // for the descriptors that come with the reply
};

// The reply (empty when none was awaited), how many descriptors came with it
// into the room, and whether more came than fit.
struct Answer {
    Reply reply{};
    int received = 0;
    bool truncated = false;
};

// Sends the request with its descriptors; when a reply is awaited, waits for
// it and takes the descriptors that come with it. Nothing when the reaper did
// not take the request or did not answer it; it is then given up.
std::optional<Answer> exchange(Request& request, const Exchange& what = {}) noexcept {
    Link& state = link();
    std::lock_guard lock(state.mutex);
    if (!state.socket.is_open()) return std::nullopt;
    if (request.ticket == 0) request.ticket = state.next_ticket++;
    for (;;) {
        const int error = send_datagram(state.socket.get(), &request,
                                        offsetof(Request, name) + request.name_length,
                                        what.fds.data(), static_cast<int>(what.fds.size()));
        if (error == 0) break;
        if (error != EAGAIN) {
            lose_reaper(state, "has gone");
            return std::nullopt;
        }
        if (!await_socket(state, POLLOUT)) return std::nullopt;
    }
    if (after_request_sent_for_tests != nullptr) after_request_sent_for_tests();
    Answer answer;
    if (!what.awaits_reply) return answer;
    for (;;) {
        if (!await_socket(state, POLLIN)) return std::nullopt;
        int got_count = 0;
        bool cut = false;
        UniqueFd ignored[1];
        UniqueFd* const received = what.room.empty() ? ignored : what.room.data();
        const ssize_t got =
            receive_datagram(state.socket.get(), &answer.reply, sizeof answer.reply, received,
                             static_cast<int>(what.room.size()), got_count, cut);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got != static_cast<ssize_t>(sizeof answer.reply) ||
            answer.reply.ticket != request.ticket) {
            for (int i = 0; i < got_count; ++i) received[i].reset();
            lose_reaper(state, "has gone");
            return std::nullopt;
        }
        answer.received = got_count;
        answer.truncated = cut;
        return answer;
    }
}

Request request_of(Kind kind) noexcept {
    Request request{};
    request.kind = kind;
    return request;
}

}  // namespace

void start() noexcept {
    Link& state = link();
    if (state.owns_children.load()) return;
    // Whatever a hook leaves comes back to the suite if the reaper goes.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // No hook, even one of the suite's own user, may read or write the
    // suite's memory (/proc/PID/mem), descriptors or environment, or trace
    // it. The cost: no core dump of the suite, and its /proc/PID files belong
    // to root. Programs it starts are dumpable again once they exec.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const pid_t suite = ::getpid();
    state.owns_children.store(true);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        say_not_started("socketpair", errno);
        return;
    }
    UniqueFd suite_end(pair[0]);
    UniqueFd reaper_end(pair[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        say_not_started("fork", errno);
        return;
    }
    if (pid == 0) {
        suite_end.reset();
        become_reaper(std::move(reaper_end), suite);
    }
    reaper_end.reset();
    state.socket = std::move(suite_end);
    state.pid.store(pid);
    std::atexit(finish);
    std::at_quick_exit(finish);
}

void finish() noexcept {
    Link& state = link();
    std::lock_guard lock(state.mutex);
    if (!state.socket.is_open()) return;
    state.socket.reset();
    const pid_t pid = state.pid.exchange(0);
    // Whatever is still on its list goes now; once the reaper has ended,
    // nothing of the run is left running.
    if (!reap_reaper(pid, ANSWER_PATIENCE)) {
        say("warning: the process that cleans up after an abrupt end had not ended " +
            std::to_string(ANSWER_PATIENCE.count()) +
            " s after the run; the suite exits without it\n");
    }
}

pid_t reaper_pid() noexcept { return link().pid.load(); }

bool owns_children() noexcept { return link().owns_children.load(); }

std::optional<MadeHome> make_home(int parent_fd, const char* name) noexcept {
    Request request = request_of(Kind::MakeHome);
    const std::size_t length = std::strlen(name);
    if (length > NAME_MAX) return MadeHome{ENAMETOOLONG, {}, 0};
    request.name_length = static_cast<std::uint16_t>(length);
    std::memcpy(request.name, name, length);
    UniqueFd home_fd;
    const std::optional<Answer> answer = exchange(
        request,
        {.fds = std::span(&parent_fd, 1), .awaits_reply = true, .room = std::span(&home_fd, 1)});
    if (!answer) return std::nullopt;
    if (answer->reply.error != 0) return MadeHome{answer->reply.error, {}, request.ticket};
    if (answer->received == 1) return MadeHome{0, std::move(home_fd), request.ticket};
    // No room here for its descriptor (too few left): the reaper takes the
    // home back, empty as it is.
    Request remove = request_of(Kind::RemoveHome);
    remove.ticket = request.ticket;
    exchange(remove);
    return MadeHome{answer->truncated ? EMFILE : EBADMSG, {}, 0};
}

void forget_home(std::uint64_t ticket) noexcept {
    if (ticket == 0) return;
    Request request = request_of(Kind::ForgetHome);
    request.ticket = ticket;
    exchange(request);
}

std::optional<SysResult<pid_t>> start_hook(const HookStart& start) noexcept {
    if (reaper_pid() == 0) return std::nullopt;
    try {
        PlanHeader header{};
        std::string plan(sizeof header, '\0');
        for (char* const* argument = start.argv; *argument != nullptr; ++argument) {
            plan.append(*argument).push_back('\0');
            ++header.argument_count;
        }
        for (char* const* entry = start.envp; *entry != nullptr; ++entry) {
            plan.append(*entry).push_back('\0');
            ++header.environment_count;
        }
        header.search_path = start.search_path ? 1 : 0;
        header.own_pid_namespace = start.own_pid_namespace ? 1 : 0;
        if (const char* path = std::getenv("PATH")) {
            header.has_path = 1;
            plan.append(path).push_back('\0');
        }
        std::memcpy(plan.data(), &header, sizeof header);
        const UniqueFd plan_fd(::memfd_create("primer-hook-plan", MFD_CLOEXEC));
        if (!plan_fd.is_open()) return SysResult<pid_t>::failure(errno);
        for (std::size_t done = 0; done < plan.size();) {
            const ssize_t wrote = retry_on_eintr(
                [&] { return ::write(plan_fd.get(), plan.data() + done, plan.size() - done); });
            if (wrote < 0) return SysResult<pid_t>::failure(errno);
            done += static_cast<std::size_t>(wrote);
        }
        Request request = request_of(Kind::StartHook);
        const int fds[MOST_DESCRIPTORS] = {start.streams[0], start.streams[1], start.streams[2],
                                           plan_fd.get()};
        const std::optional<Answer> answer = exchange(request, {.fds = fds, .awaits_reply = true});
        if (!answer) return std::nullopt;
        if (answer->reply.error != 0) return SysResult<pid_t>::failure(answer->reply.error);
        return SysResult<pid_t>(answer->reply.pid);
    } catch (...) {
        return SysResult<pid_t>::failure(ENOMEM);
    }
}

std::optional<HookEnd> end_hook(pid_t leader) noexcept {
    Request request = request_of(Kind::EndHook);
    request.pid = leader;
    const std::optional<Answer> answer = exchange(request, {.awaits_reply = true});
    if (!answer) return std::nullopt;
    if (answer->reply.error != 0) return std::nullopt;  // not one of its hooks: end it here
    return HookEnd{answer->reply.wait_status, sweep_of(answer->reply)};
}

std::optional<SweepResult> kill_all_hooks() noexcept {
    Request request = request_of(Kind::KillAll);
    const std::optional<Answer> answer = exchange(request, {.awaits_reply = true});
    if (!answer) return std::nullopt;
    return sweep_of(answer->reply);
}

}  // namespace primer::reaper
