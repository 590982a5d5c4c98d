// The process entry: arguments and environment in, exit status out.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "execution/interruption.hpp"
#include "execution/worker.hpp"
#include "failure/capture_internal.hpp"
#include "run/run_errors.hpp"
#include "system/platform.hpp"
#include "testrun/capture.hpp"
#include "testrun/early_end.hpp"
#include "testrun/fatal_signal.hpp"
#include "testrun/run.hpp"

namespace testrun {
namespace {

void write_stdout_or_throw(std::string_view bytes) {
    if (!detail::write_fd_locked(platform::STDOUT_FD, bytes)) throw OutputError(errno);
}

int parse_and_execute(int argc, char** argv, Registry registry, BeforeRun before_run) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);

    const ProcessEnvironment env;
    ParseResult parsed = parse_options(args, env);
    if (const auto* help = std::get_if<HelpRequested>(&parsed.result)) {
        write_stdout_or_throw(help->text);
        return EXIT_ALL_PASSED;
    }
    if (const auto* error = std::get_if<OptionsError>(&parsed.result)) {
        write_stderr("error: " + error->message + "\n");
        return EXIT_FAILED;
    }
    const RunOptions& options = std::get<RunOptions>(parsed.result);
    if (!parsed.warning.empty()) {
        // A JSON stream or a JUnit document must stay parseable as a whole, so
        // for them the warning is a line of its own on standard error.
        if (options.format == ReportFormat::Json || options.format == ReportFormat::Junit) {
            write_stderr(parsed.warning + "\n");
        } else {
            write_stdout_or_throw(parsed.warning);
        }
    }

    RunContext context{env};
    context.before_run = before_run;
    return options.list ? execute_listing(options, registry, context)
                        : execute_run(options, registry, context);
}

}  // namespace

int run_main(int argc, char** argv, Registry registry, BeforeRun before_run) {
    set_current_thread_name("main");
    // A crash in any thread names the thread (the test) before it ends us.
    install_fatal_signal_handlers();
    const detail::FatalSignalScope crash_scope("main");
    // A closed standard output must end the run with an error, not a signal.
    platform::ignore_broken_pipe();
    // Help, reports and error lines end lines with a line feed alone.
    platform::use_binary_mode(platform::STDOUT_FD);
    platform::use_binary_mode(platform::STDERR_FD);
    // Before any other thread starts, so that all of them inherit the block.
    InterruptionWatcher interruption;

    int status = EXIT_FAILED;
    try {
        status = parse_and_execute(argc, argv, registry, before_run);
    } catch (const FailureNotice& notice) {
        status = end_with_fatal_notice(notice);
    } catch (const OutputError& error) {
        status = end_with_output_error(error);
    }

    if (live_worker_count() > 0) {
        // Abandoned tests are still running: what they hold is undone by the
        // clean-ups they registered. Then exit without destroying objects
        // with static storage, which their code may still use; the runner's
        // own shared state is heap-allocated and outlives this.
        run_early_end_cleanups();
        std::cout.flush();
        std::cerr.flush();
        platform::exit_now(status);
    }
    return status;
}

}  // namespace testrun
