// Micro-benchmarks of the code whose cost grows with its input, and the cost
// of one fresh 2 MiB-stack thread: the floor of a runner that gives every
// test a thread of its own.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "envelope.hpp"
#include "run/siphash.hpp"
#include "testrun/utf8.hpp"
#include "text/json_text.hpp"
#include "text/xml_text.hpp"

namespace {

constexpr std::size_t ONE_MB = 1 << 20;
constexpr std::size_t TEN_MB = 10 * ONE_MB;
constexpr std::size_t THREAD_STACK = 2 * ONE_MB;

// `piece` repeated up to `size` bytes (whole pieces only).
std::string repeat(std::string_view piece, std::size_t size) {
    std::string text;
    text.reserve(size + piece.size());
    while (text.size() + piece.size() <= size) text += piece;
    return text;
}

// What a test or a hook typically prints: log lines, some quotes and tabs.
const std::string& captured_output() {
    static const std::string text =
        repeat("2026-12-15T14:37:50Z INFO worker[3] \"job\" done\tin 12 ms <ok> & more\n", ONE_MB);
    return text;
}

void set_bytes(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
}

void decode_lossy_on(benchmark::State& state, const std::string& input) {
    for (auto _ : state) benchmark::DoNotOptimize(testrun::decode_lossy(input));
    set_bytes(state, input.size());
}

void BM_decode_lossy_ascii(benchmark::State& state) {
    static const std::string input =
        repeat("plain ASCII log line with numbers 0123456789\n", ONE_MB);
    decode_lossy_on(state, input);
}
BENCHMARK(BM_decode_lossy_ascii);

void BM_decode_lossy_mixed_utf8(benchmark::State& state) {
    static const std::string input = repeat(
        "caf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 ascii\n", ONE_MB);
    decode_lossy_on(state, input);
}
BENCHMARK(BM_decode_lossy_mixed_utf8);

// Lone continuation bytes, a truncated sequence, an overlong form and bytes
// that never occur: every one becomes a replacement character.
void BM_decode_lossy_invalid(benchmark::State& state) {
    static const std::string input = repeat("\x80\xBF\xE2\x82\xC0\xAF\xFF\xFE", ONE_MB);
    decode_lossy_on(state, input);
}
BENCHMARK(BM_decode_lossy_invalid);

constexpr std::string_view ENVELOPE =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"<kvr-primer>hi</kvr-primer>"}})"
    "\n";

void find_context_in(benchmark::State& state, std::string_view line) {
    static std::string input;
    input = repeat(line, TEN_MB - ENVELOPE.size());
    input += ENVELOPE;
    for (auto _ : state) benchmark::DoNotOptimize(primer::find_additional_context(input));
    set_bytes(state, input.size());
}

void BM_find_additional_context_log_lines(benchmark::State& state) {
    find_context_in(state,
                    "2026-12-15 14:37:50 INFO vesk: checking perch state for session sess-1\n");
}
BENCHMARK(BM_find_additional_context_log_lines);

// JSON lines that are not the envelope each need a full parse.
void BM_find_additional_context_json_lines(benchmark::State& state) {
    find_context_in(state, R"({"level":"info","message":"checking perch state","session":"sess-1"})"
                           "\n");
}
BENCHMARK(BM_find_additional_context_json_lines);

// What the draining thread does with a flood of standard output: the
// scanner fed in the pieces one read gives (64 KiB).
void scan_in_pieces(benchmark::State& state, const std::string& input) {
    constexpr std::size_t PIECE = 65536;
    const std::string_view all = input;
    for (auto _ : state) {
        primer::OutputScanner scanner(primer::PRIMER_MARKER);
        for (std::size_t at = 0; at < all.size(); at += PIECE) scanner.feed(all.substr(at, PIECE));
        scanner.finish();
        benchmark::DoNotOptimize(scanner.shown());
    }
    set_bytes(state, input.size());
}

void BM_output_scanner_line_feeds(benchmark::State& state) {
    static const std::string input(TEN_MB, '\n');
    scan_in_pieces(state, input);
}
BENCHMARK(BM_output_scanner_line_feeds);

// One line that may be the envelope, far longer than any read as one: every
// byte of its string is followed for the two texts.
void BM_output_scanner_one_long_json_line(benchmark::State& state) {
    static const std::string input = R"({"log":")" + std::string(TEN_MB, 'a') + "\"}\n";
    scan_in_pieces(state, input);
}
BENCHMARK(BM_output_scanner_one_long_json_line);

void BM_siphash13_short_name(benchmark::State& state) {
    constexpr std::array<std::string_view, 4> NAMES = {
        "Bench::t00042", "sentinel_present_no_emit",
        "first_install_emits_primer_and_writes_sentinel", "a"};
    std::size_t i = 0;
    for (auto _ : state) {
        testrun::SipHasher13 hasher(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
        hasher.write(NAMES[i++ & 3U]);
        benchmark::DoNotOptimize(hasher.finish());
    }
}
BENCHMARK(BM_siphash13_short_name);

void BM_json_escape_captured(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(testrun::json_escape(captured_output()));
    set_bytes(state, captured_output().size());
}
BENCHMARK(BM_json_escape_captured);

void BM_to_cdata_captured(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(testrun::to_cdata(captured_output()));
    set_bytes(state, captured_output().size());
}
BENCHMARK(BM_to_cdata_captured);

void* nothing(void*) { return nullptr; }

void BM_thread_create_join_2mib(benchmark::State& state) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, THREAD_STACK);
    for (auto _ : state) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, &nothing, nullptr) != 0) {
            state.SkipWithError("pthread_create failed");
            break;
        }
        pthread_join(thread, nullptr);
    }
    pthread_attr_destroy(&attributes);
}
BENCHMARK(BM_thread_create_join_2mib)->UseRealTime();
// The same with as many threads as the synthetic runner has tests, run alone
// as a process so that scripts/bench can interleave it with the runner.
BENCHMARK(BM_thread_create_join_2mib)->Name("thread_floor_10000")->Iterations(10000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
