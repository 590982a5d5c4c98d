// Measures two commands against each other on a shared, noisy machine: runs
// them alternately (A B A B ...), each with its output sent to /dev/null, and
// prints one tab-separated line:
//   median wall A (ms), median wall B (ms), median of the per-round ratios
//   A/B, median peak RSS A (KiB), median peak RSS B (KiB), their ratio,
//   median of the per-round differences A-B (ms).
// Peak RSS comes from wait4, so a command's own waited-for children count.
// Usage: bench_interleave [--rounds N] [--warmup N] 'A' 'B'
// where each command is split at spaces and leading NAME=VALUE words are
// added to its environment (no shell in between: it would add its own cost).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

struct Command {
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

struct Sample {
    double wall_ms;
    double rss_kib;
};

Command parse_command(std::string_view text) {
    Command command;
    for (char** entry = environ; *entry != nullptr; ++entry) command.env.emplace_back(*entry);
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string word(text.substr(0, space));
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
        if (word.empty()) continue;
        if (command.argv.empty() && word.find('=') != std::string::npos) {
            command.env.push_back(word);
        } else {
            command.argv.push_back(word);
        }
    }
    return command;
}

std::vector<char*> c_array(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

Sample run_once(Command& command) {
    std::vector<char*> argv = c_array(command.argv);
    std::vector<char*> envp = c_array(command.env);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "bench_interleave: cannot start %s\n", argv[0]);
        std::exit(2);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    const auto stop = std::chrono::steady_clock::now();
    // The suite and the runner exit 101 when a test fails: that is a broken
    // measurement, not a figure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_interleave: %s ended with status %d\n", argv[0], status);
        std::exit(2);
    }
    return {std::chrono::duration<double, std::milli>(stop - start).count(),
            static_cast<double>(usage.ru_maxrss)};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20;
    int warmup = 2;
    std::vector<std::string_view> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--rounds" || arg == "--warmup") && i + 1 < argc) {
            (arg == "--rounds" ? rounds : warmup) = std::atoi(argv[++i]);
        } else {
            commands.push_back(arg);
        }
    }
    if (commands.size() != 2 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_interleave [--rounds N] [--warmup N] 'A' 'B'\n");
        return 2;
    }
    Command a = parse_command(commands[0]);
    Command b = parse_command(commands[1]);
    for (int i = 0; i < warmup; ++i) {
        run_once(a);
        run_once(b);
    }
    std::vector<double> wall_a, wall_b, ratio, difference, rss_a, rss_b;
    for (int i = 0; i < rounds; ++i) {
        // Alternate which goes first, so neither always follows the other.
        const bool a_first = i % 2 == 0;
        const Sample first = run_once(a_first ? a : b);
        const Sample second = run_once(a_first ? b : a);
        const Sample& sa = a_first ? first : second;
        const Sample& sb = a_first ? second : first;
        wall_a.push_back(sa.wall_ms);
        wall_b.push_back(sb.wall_ms);
        ratio.push_back(sa.wall_ms / sb.wall_ms);
        difference.push_back(sa.wall_ms - sb.wall_ms);
        rss_a.push_back(sa.rss_kib);
        rss_b.push_back(sb.rss_kib);
    }
    const double ma = median(rss_a);
    const double mb = median(rss_b);
    std::printf("%.3f\t%.3f\t%.3f\t%.0f\t%.0f\t%.3f\t%.3f\n", median(wall_a), median(wall_b),
                median(ratio), ma, mb, ma / mb, median(difference));
    return 0;
}
