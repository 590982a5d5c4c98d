#include "transcript.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "files.hpp"
#include "fixture.hpp"
#include "hook_invocation.hpp"
#include "native_handle.hpp"
#include "sentinel_file.hpp"
#include "testrun/capture.hpp"
#include "testrun/failure.hpp"
#include "testrun/utf8.hpp"
#include "utf8_decoder.hpp"

namespace fs = std::filesystem;

namespace primer {
namespace {

// A home the hook filled without end is listed this far, no further.
constexpr std::size_t LISTED_ENTRIES = 200;
constexpr int LISTED_DEPTH = 8;
constexpr std::string_view LINE_PREFIX = "  | ";
// What one block (a stream, the payload, the sentinel) shows at most, counted
// as written (escapes, prefixes and line feeds included), so that no input,
// however hostile, makes a transcript larger.
constexpr std::size_t SHOWN_BYTES = std::size_t{1} << 20;
// What the home's listing shows at most, before its last entry's line.
constexpr std::size_t LISTED_BYTES = std::size_t{64} << 10;
// A transcript goes to its file in pieces of this size.
constexpr std::size_t WRITE_PIECE = std::size_t{64} << 10;

// The run's transcript directory, opened once per process.
struct Transcripts {
    std::once_flag opened;
    bool on = false;
    UniqueFd directory;  // DIR/run-...
    fs::path path;
    std::string complaint;  // why DIR cannot be used; empty when it can
    std::mutex mutex;
    std::map<std::string, unsigned, std::less<>> calls;  // hook runs so far, by scenario
};

Transcripts& transcripts() {
    // Never destroyed: abandoned scenarios may still write while the process ends.
    static auto* state = new Transcripts;
    return *state;
}

std::string quoted_path(const fs::path& path) {
    return testrun::debug_quote(testrun::decode_lossy(path_text(path)));
}

std::string complaint_about(std::string_view value, std::string_view what, const fs::path& path,
                            int error) {
    return std::string(HOOK_TRANSCRIPTS_VARIABLE) + ": no transcript can be written in " +
           testrun::debug_quote(testrun::decode_lossy(value)) + ": " + std::string(what) + " " +
           quoted_path(path) + ": " + describe_error(error);
}

std::string run_directory_name(int attempt) {
    const std::tm utc = utc_calendar_time(std::time(nullptr));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string name = "run-" + std::string(stamp) + "-" + std::to_string(own_process_id());
    if (attempt > 0) name += "-" + std::to_string(attempt + 1);
    return name;
}

// DIR, reached one component at a time from descriptors (walk_to_directory
// says how links are followed and which are refused); DIR itself is made
// (mode 0700) when missing, its parents never are.
UniqueFd open_transcript_directory(std::string_view value, std::string& complaint) {
    const fs::path dir = path_from_text(value);
    WalkedDirectory walked = walk_to_directory(value);
    if (walked.directory.is_open()) return std::move(walked.directory);
    const WalkFailure& failure = walked.failure;
    switch (failure.kind) {
        case WalkFailure::Kind::CannotOpen:
            complaint = complaint_about(value, "cannot open directory", dir, failure.error);
            break;
        case WalkFailure::Kind::CannotCreate:
            complaint = complaint_about(value, "cannot create directory", dir, failure.error);
            break;
        case WalkFailure::Kind::ForeignLink:
            complaint =
                std::string(HOOK_TRANSCRIPTS_VARIABLE) + ": no transcript can be written in " +
                testrun::debug_quote(testrun::decode_lossy(value)) + ": " +
                quoted_path(failure.link) + " is a link of another user (uid " +
                std::to_string(failure.owner) + ") in the world-writable sticky directory " +
                quoted_path(failure.sticky_directory) + "; it is not followed";
            break;
    }
    return {};
}

// DIR, then a directory of this run's own in it (mode 0700), made relative
// to DIR's descriptor.
void open_directories(Transcripts& state, std::string_view value) {
    if (value.empty()) {
        state.complaint = std::string(HOOK_TRANSCRIPTS_VARIABLE) +
                          " is set but empty; set it to the directory the hook's transcripts go to";
        return;
    }
    const fs::path dir = path_from_text(value);
    const UniqueFd dir_fd = open_transcript_directory(value, state.complaint);
    if (!dir_fd.is_open()) return;
    for (int attempt = 0;; ++attempt) {
        const std::string name = run_directory_name(attempt);
        if (const int error = make_directory_at(dir_fd.get(), name, 0700); error != 0) {
            if (error == SYSTEM_ERRORS.already_exists && attempt < 100) continue;
            state.complaint = complaint_about(value, "cannot create directory", dir / name, error);
            return;
        }
        SysResult<UniqueFd> directory = open_directory_at(dir_fd.get(), name);
        if (!directory) {
            state.complaint =
                complaint_about(value, "cannot open directory", dir / name, directory.error());
            return;
        }
        state.directory = std::move(*directory);
        state.path = fs::absolute(dir / name);
        state.on = true;
        return;
    }
}

Transcripts& opened_transcripts() {
    Transcripts& state = transcripts();
    std::call_once(state.opened, [&state] {
        const std::optional<std::string> value = environment_variable(HOOK_TRANSCRIPTS_VARIABLE);
        if (value) open_directories(state, *value);
    });
    if (!state.complaint.empty()) testrun::fail(state.complaint);
    return state;
}

// ---- the text

// Characters a terminal or pager shows as nothing, or that reorder the text
// around them: format characters (bidirectional controls, zero-width
// characters, the byte order mark, interlinear annotation, tags, invisible
// operators), the line and paragraph separators, and letters drawn as blanks.
// Prepended concatenation marks (U+0600...) are drawn, and stay.
bool is_invisible(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range RANGES[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},
        {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0x3164, 0x3164},   {0xFEFF, 0xFEFF},
        {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
    };
    for (const Range& range : RANGES) {
        if (c >= range.first && c <= range.last) return true;
    }
    return false;
}

bool is_variation_selector(char32_t c) {
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

std::string hex_escape(std::string_view prefix, unsigned value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", width, value);
    return std::string(prefix) + text;
}

// Appends `bytes` made terminal-safe (see terminal_safe) to `out` while `out`
// stays within `limit` bytes; returns how many of `bytes` it took.
// `may_select` carries over from the bytes before: whether a variation
// selector may follow. A
// variation selector stays only right after a character shown as itself
// (how emoji and some ideographs are written, and drawn as that character's
// form); with nothing to select, or after another selector, it shows
// nothing, and runs of them are a way to hide bytes in text.
std::size_t append_terminal_safe(std::string_view bytes, std::string& out, std::size_t limit,
                                 bool& may_select) {
    const std::size_t size = bytes.size();
    while (!bytes.empty()) {
        const utf8::Step step = utf8::decode_step(bytes, 0);
        const std::size_t length = step.valid ? step.length : 0;
        std::string escaped;
        if (length == 0) {
            escaped = hex_escape("\\x", static_cast<unsigned char>(bytes[0]), 2);
            may_select = false;
        } else {
            const char32_t c = step.code_point;
            if (length == 1 && ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)) {
                escaped = hex_escape("\\x", static_cast<unsigned>(c), 2);
            } else if ((c >= 0x80 && c < 0xA0) || is_invisible(c) ||
                       (is_variation_selector(c) && !may_select)) {
                escaped = hex_escape("\\u{", static_cast<unsigned>(c), 1) + "}";
            }
            may_select = escaped.empty() && !is_variation_selector(c) && c != '\t' && c != '\n';
        }
        const std::size_t taken = length == 0 ? 1 : length;
        const std::size_t added = escaped.empty() ? taken : escaped.size();
        if (limit != std::string::npos && out.size() + added > limit) break;
        if (escaped.empty()) {
            out.append(bytes.substr(0, taken));
        } else {
            out += escaped;
        }
        bytes.remove_prefix(taken);
    }
    return size - bytes.size();
}

// Where a transcript's text goes: kept in a string, or written to a file in
// pieces as it is made, so that no whole transcript is ever held. After a
// failed write the rest is dropped and the error kept.
class TextSink {
public:
    TextSink() = default;
    explicit TextSink(NativeHandle fd) : fd_(fd), to_file_(true) {}
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;

    void put(std::string_view text) {
        if (error_ != 0) return;
        text_.append(text);
        if (to_file_ && text_.size() >= WRITE_PIECE) flush();
    }
    // Writes what is left; 0, or the errno of the first failed write.
    int finish() {
        flush();
        return error_;
    }
    std::string& text() { return text_; }

private:
    void flush() {
        if (!to_file_) return;
        if (error_ == 0) error_ = write_all(fd_, text_);
        text_.clear();
    }

    NativeHandle fd_{};
    bool to_file_ = false;
    int error_ = 0;
    std::string text_;
};

// Each line of `bytes` after LINE_PREFIX, made terminal-safe, and a closing
// note when the last line has no line feed; at most SHOWN_BYTES of it, then
// a line counting what was not shown, `not_kept` (bytes the capture did not
// keep) included.
void put_block(TextSink& out, std::string_view bytes, std::uint64_t not_kept = 0) {
    if (bytes.empty() && not_kept == 0) {
        out.put("  (nothing)\n");
        return;
    }
    std::size_t budget = SHOWN_BYTES;
    std::string_view rest = bytes;
    std::string piece;  // one piece of a line at a time, however long the line
    while (!rest.empty() && budget >= LINE_PREFIX.size() + 1) {
        const std::size_t end = rest.find('\n');
        std::string_view content = rest.substr(0, end);
        out.put(LINE_PREFIX);
        budget -= LINE_PREFIX.size() + 1;  // and the line feed that ends the line
        bool may_select = false;
        bool cut = false;
        while (!content.empty()) {
            const std::size_t cap = std::min(budget, WRITE_PIECE);
            piece.clear();
            const std::size_t taken = append_terminal_safe(content, piece, cap, may_select);
            out.put(piece);
            budget -= piece.size();
            content.remove_prefix(taken);
            rest.remove_prefix(taken);
            // Stopped by the bound, not by the piece's size.
            if (!content.empty() && cap == budget + piece.size()) {
                cut = true;
                break;
            }
        }
        out.put("\n");
        if (cut) break;
        if (end == std::string_view::npos) {
            rest = {};
            out.put("  (no line feed at the end)\n");
            break;
        }
        rest.remove_prefix(1);
    }
    const std::uint64_t left_out = rest.size() + not_kept;
    if (left_out > 0) out.put("  (" + std::to_string(left_out) + " more bytes not shown)\n");
}

std::string seconds_text(std::chrono::nanoseconds span) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03llds", static_cast<long long>(millis / 1000),
                  static_cast<long long>(millis % 1000));
    return text;
}

// The program as the start looked it up: a path with a slash against the
// working directory, a bare name on PATH.
std::string program_started(const std::string& program, const fs::path& working_directory) {
    if (holds_directory_part(program))
        return path_text((working_directory / path_from_text(program)).lexically_normal());
    if (const std::optional<fs::path> found = search_path_for(program, working_directory))
        return path_text((working_directory / *found).lexically_normal());
    return program + " (not found on PATH)";
}

std::string entry_kind(const EntryInfo& info) {
    switch (info.type) {
        case FileType::Regular:
            return "file, " + std::to_string(info.size) + (info.size == 1 ? " byte" : " bytes");
        case FileType::Directory: return "directory";
        case FileType::Link:
            return info.link_target ? "link to " + terminal_safe(*info.link_target) : "link";
        case FileType::Fifo: return "FIFO";
        case FileType::Socket: return "socket";
        case FileType::CharacterDevice: return "character device";
        case FileType::BlockDevice: return "block device";
        case FileType::Unknown: break;
    }
    return "other";
}

// The entries below `directory_fd`, sorted by name, each on a line indented
// by its depth; directories are entered through descriptors, links never
// followed. `budget` counts the entries still to be listed, LISTED_BYTES
// bounds the text.
void list_entries(NativeHandle directory_fd, int depth, std::size_t& budget, std::size_t& left_out,
                  std::string& text) {
    const SysResult<std::vector<std::string>> names = sorted_entry_names(directory_fd);
    if (!names) return;
    const std::string indent(static_cast<std::size_t>(2 * depth + 2), ' ');
    for (const std::string& name : *names) {
        if (budget == 0 || text.size() >= LISTED_BYTES) {
            ++left_out;
            continue;
        }
        --budget;
        const SysResult<EntryInfo> info = entry_info_at(directory_fd, name);
        if (!info) continue;
        const bool is_directory = info->type == FileType::Directory;
        text += indent + terminal_safe(name) + (is_directory ? "/" : "") + "  " +
                entry_kind(*info) + "\n";
        if (!is_directory || depth + 1 >= LISTED_DEPTH) continue;
        const SysResult<UniqueFd> child = open_directory_at(directory_fd, name);
        if (child) list_entries(child->get(), depth + 1, budget, left_out, text);
    }
}

std::string home_listing(const fs::path& home) {
    // The live home's own descriptor, so a home the hook moved is listed
    // where it went, and nothing now at its path is read.
    UniqueFd home_fd = open_live_home(home);
    if (!home_fd.is_open()) {
        SysResult<UniqueFd> by_path = open_directory_for_reading(home);
        if (!by_path) return "  (cannot be read: " + describe_error(by_path.error()) + ")\n";
        home_fd = std::move(*by_path);
    }
    std::string text;
    std::size_t budget = LISTED_ENTRIES;
    std::size_t left_out = 0;
    list_entries(home_fd.get(), 0, budget, left_out, text);
    if (text.empty() && left_out == 0) return "  (empty)\n";
    if (left_out > 0) text += "  (" + std::to_string(left_out) + " more entries not listed)\n";
    return text;
}

}  // namespace

std::string terminal_safe(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    bool may_select = false;
    append_terminal_safe(bytes, text, std::string::npos, may_select);
    return text;
}

std::string transcript_file_name(std::string_view scenario, unsigned call) {
    std::string name;
    for (const char c : scenario.substr(0, 200)) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        name += safe ? c : '_';
    }
    if (name.empty() || name.front() == '.') name.insert(0, "_");
    return name + "." + std::to_string(call) + ".txt";
}

namespace {

void put_transcript(TextSink& out, const HookRunRecord& run, std::string_view scenario,
                    unsigned call, const fs::path& working_directory) {
    out.put("hook run " + std::to_string(call) + " of scenario " + terminal_safe(scenario) +
            "\n\n");
    const std::string started = program_started(run.program, working_directory);
    out.put("program: " + terminal_safe(started) + "\n");
    if (started != run.program)
        out.put("  (given as " + testrun::debug_quote(testrun::decode_lossy(run.program)) + ")\n");
    out.put("arguments:");
    for (const std::string& argument : run.arguments) {
        out.put(" " + testrun::debug_quote(testrun::decode_lossy(argument)));
    }
    out.put("\nworking directory: " + terminal_safe(path_text(working_directory)) + "\n");
    out.put("environment: the suite's own, changed in this order:\n");
    if (run.env_changes != nullptr) {
        for (const EnvChange& change : *run.env_changes) {
            out.put(change.value ? "  set " + terminal_safe(change.name) + "=" +
                                       terminal_safe(*change.value) + "\n"
                                 : "  remove " + terminal_safe(change.name) + "\n");
        }
    }
    out.put("isolation: " +
            std::string(run.isolated ? "a PID namespace of its own (" +
                                           std::string(HOOK_ISOLATION_VARIABLE) + "=pid)"
                                     : "none (" + std::string(HOOK_ISOLATION_VARIABLE) +
                                           " unset or empty)") +
            "\n");
    out.put("\nstandard input (" + std::to_string(run.payload.size()) + " bytes, then its end):\n");
    put_block(out, run.payload);
    out.put("\nended: " + run.ending + ", after " + seconds_text(run.took) + "\n");
    out.put(run.sweep_left.empty() ? std::string("sweep for what it left running: done\n")
                                   : "sweep for what it left running: gave up, leaving " +
                                         terminal_safe(run.sweep_left) + "\n");
    out.put("\nstandard output (" + std::to_string(run.stdout_bytes.size() + run.stdout_not_kept) +
            " bytes):\n");
    put_block(out, run.stdout_bytes, run.stdout_not_kept);
    out.put("\nstandard error (" + std::to_string(run.stderr_bytes.size() + run.stderr_not_kept) +
            " bytes):\n");
    put_block(out, run.stderr_bytes, run.stderr_not_kept);
    out.put("\nhome afterwards, " + terminal_safe(path_text(run.home)) + ":\n" +
            home_listing(run.home));
    const std::optional<std::string> sentinel = read_sentinel_file(run.home);
    out.put("\nsentinel last-seen-version.json");
    if (sentinel) {
        out.put(" (" + std::to_string(sentinel->size()) + " bytes):\n");
        put_block(out, *sentinel);
    } else {
        out.put(": none (missing, or not a regular file of valid UTF-8 up to 1 MiB)\n");
    }
}

}  // namespace

std::string transcript_text(const HookRunRecord& run, std::string_view scenario, unsigned call,
                            const fs::path& working_directory) {
    TextSink out;
    put_transcript(out, run, scenario, call, working_directory);
    return std::move(out.text());
}

void open_hook_transcripts() { opened_transcripts(); }

void record_hook_run(const HookRunRecord& run) {
    Transcripts& state = opened_transcripts();
    if (!state.on) return;
    const std::string scenario(testrun::current_thread_name());
    unsigned call = 0;
    {
        std::lock_guard lock(state.mutex);
        call = ++state.calls[scenario];
    }
    std::error_code ignored;
    const fs::path working_directory = fs::current_path(ignored);
    const std::string name = transcript_file_name(scenario, call);
    const fs::path path = state.path / name;
    int error = 0;
    try {
        const SysResult<UniqueFd> file = create_new_file_at(state.directory.get(), name, 0600);
        if (!file) {
            error = file.error();
        } else {
            // Written as it is made: never a second whole copy of what the
            // hook wrote.
            TextSink out(file->get());
            put_transcript(out, run, scenario, call, working_directory);
            error = out.finish();
        }
    } catch (const std::bad_alloc&) {
        error = SYSTEM_ERRORS.out_of_memory;
    }
    if (error != 0) {
        testrun::write_stdout("hook transcript: cannot write " + quoted_path(path) + ": " +
                              describe_error(error) + "\n");
    } else {
        testrun::write_stdout("hook transcript: " + path_text(path) + "\n");
    }
}

}  // namespace primer
