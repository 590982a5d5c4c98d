// Transcripts of hook runs for the person who writes the hook: with
// PRIMER_HOOK_TRANSCRIPTS=DIR, every run of the hook leaves a text file in a
// directory of the suite run's own under DIR, read in a pager, that says what
// was started, with what, what came back and what the home held afterwards;
// the scenario's captured output names the file, so a failure leads there.
// Unset, nothing of this happens.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"

namespace primer {

inline constexpr std::string_view HOOK_TRANSCRIPTS_VARIABLE = "PRIMER_HOOK_TRANSCRIPTS";

// Opens this run's transcript directory when the variable is set: DIR is
// created (mode 0700) when missing, though never its parents, and in it a new
// directory "run-<UTC time>-<pid>" (mode 0700) for this process, made
// relative to DIR's descriptor. DIR's path is resolved without following a
// link of another user in a world-writable sticky directory (one the
// directory's owner does not own either). A DIR where no transcript can be
// written, or reached only through such a link, ends the run (or
// the scenario, when called from one) with a failure notice naming the
// variable; nothing blocks on what DIR is. Once per process: later calls do
// nothing, or repeat the first one's notice.
void open_hook_transcripts();

// One run of the hook, as run_hook_check saw it.
struct HookRunRecord {
    std::filesystem::path home;
    std::string program;                 // as it was given to be started
    std::vector<std::string> arguments;  // after the program's own name
    const std::vector<EnvChange>* env_changes = nullptr;
    std::string_view payload;
    // How it ended, in words ("exit code 0", "killed by signal 9 (SIGKILL)",
    // "not started: ..."), and how long it took from its start.
    std::string ending;
    std::chrono::nanoseconds took{};
    // What the capture kept of each stream, and how many bytes after it it
    // did not keep.
    std::string_view stdout_bytes;
    std::string_view stderr_bytes;
    std::uint64_t stdout_not_kept = 0;
    std::uint64_t stderr_not_kept = 0;
    bool isolated = false;   // in a PID namespace of its own (PRIMER_HOOK_ISOLATION=pid)
    std::string sweep_left;  // what the sweep for its descendants gave up on; empty: done
};

// When transcripts are on: writes the transcript of `run` (as the next call
// of the current scenario) as it is made, each stream's part and the
// sentinel's at most 1 MiB of text, then a line counting the bytes not
// shown, the home's listing at most 64 KiB; and writes "hook transcript: PATH" to the
// scenario's output. A transcript that cannot be written is said there
// instead; it never fails the scenario. When off: nothing.
void record_hook_run(const HookRunRecord& run);

// The whole transcript text (what record_hook_run writes), for our tests.
// `call` counts the scenario's hook runs from 1; `working_directory` is the
// suite's.
std::string transcript_text(const HookRunRecord& run, std::string_view scenario, unsigned call,
                            const std::filesystem::path& working_directory);

// `bytes` as a terminal or pager shows them faithfully: printable UTF-8,
// tabs and line feeds as they are; every other control character (C0, DEL,
// C1), every byte that is not UTF-8 and every character that reorders or
// hides text (bidirectional controls, zero-width and other format
// characters, line and paragraph separators, tags, blank letters, and
// variation selectors that select nothing) as an escape: \xHH for a byte,
// \u{hex} for a character. A backslash of the text stays as it is.
std::string terminal_safe(std::string_view bytes);

// The file name of a scenario's `call`-th transcript: the scenario's name
// with every byte but letters, digits, "_", "-" and "." made "_", a dot,
// the call number and ".txt".
std::string transcript_file_name(std::string_view scenario, unsigned call);

}  // namespace primer
