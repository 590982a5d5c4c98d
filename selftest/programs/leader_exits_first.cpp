// A process whose main thread ends while another of its threads runs on:
// /proc then shows it in state 'Z', as it shows a process that has ended,
// though it lives until killed.
//
//   leader_exits_first [--stay-root]
//
// With --stay-root, run set-user-ID root by an ordinary user, it first makes
// every user id root's, so that the user who started it cannot kill it.
#include <pthread.h>
#include <unistd.h>

#include <cstring>

namespace {

void* wait_for_ever(void*) {
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--stay-root") == 0 && ::setresuid(0, 0, 0) != 0) return 2;
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, wait_for_ever, nullptr) != 0) return 3;
    ::pthread_exit(nullptr);
}
