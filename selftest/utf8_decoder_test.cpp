// The project's one UTF-8 decoder, and every reader of bytes built on it:
// the runner's lossy decoding, vesk's texts and its streaming payload reader,
// and the transcripts. An independent decoder (the fuzz targets' reference)
// is the judge, so that a mistake in the shared table is not its own witness.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "payload.hpp"
#include "reference_utf8.hpp"
#include "skip.hpp"
#include "testrun/utf8.hpp"
#include "text.hpp"
#include "transcript.hpp"
#include "utf8_decoder.hpp"

namespace {

struct StepCase {
    const char* name;
    std::string bytes;
    bool valid;
    std::size_t length;
    char32_t code_point;
};

// Each boundary of Unicode's table of well-formed sequences, from both
// sides, and each way a sequence can end too soon.
const std::vector<StepCase>& step_cases() {
    static const std::vector<StepCase> cases = {
        {"NUL", std::string(1, '\0'), true, 1, 0},
        {"DEL, the last one-byte character", "\x7F", true, 1, 0x7F},
        {"lowest continuation byte alone", "\x80", false, 1, 0},
        {"highest continuation byte alone", "\xBF", false, 1, 0},
        {"C0: overlong two-byte", "\xC0\x80", false, 1, 0},
        {"C1: overlong two-byte", "\xC1\xBF", false, 1, 0},
        {"lowest two-byte character", "\xC2\x80", true, 2, 0x80},
        {"highest two-byte character", "\xDF\xBF", true, 2, 0x7FF},
        {"two-byte lead at the end", "\xC2", false, 1, 0},
        {"two-byte lead before ASCII", "\xC2\x41", false, 1, 0},
        {"two-byte lead before another lead", "\xC2\xC2\x80", false, 1, 0},
        {"E0: lowest three-byte character", "\xE0\xA0\x80", true, 3, 0x800},
        {"E0: overlong three-byte", "\xE0\x9F\xBF", false, 1, 0},
        {"E0: cut after the second byte", "\xE0\xA0", false, 2, 0},
        {"E1..EC: lowest", "\xE1\x80\x80", true, 3, 0x1000},
        {"E1..EC: highest", "\xEC\xBF\xBF", true, 3, 0xCFFF},
        {"ED: last before the surrogates", "\xED\x9F\xBF", true, 3, 0xD7FF},
        {"ED: first surrogate", "\xED\xA0\x80", false, 1, 0},
        {"ED: last surrogate", "\xED\xBF\xBF", false, 1, 0},
        {"EE..EF: first after the surrogates", "\xEE\x80\x80", true, 3, 0xE000},
        {"EE..EF: highest three-byte character", "\xEF\xBF\xBF", true, 3, 0xFFFF},
        {"three-byte cut after the second byte", "\xEF\xBF", false, 2, 0},
        {"three-byte, third byte out of range", "\xEF\xBF\xC0", false, 2, 0},
        {"F0: lowest four-byte character", "\xF0\x90\x80\x80", true, 4, 0x10000},
        {"F0: overlong four-byte", "\xF0\x8F\xBF\xBF", false, 1, 0},
        {"F0: cut after the third byte", "\xF0\x90\x80", false, 3, 0},
        {"F1..F3: lowest", "\xF1\x80\x80\x80", true, 4, 0x40000},
        {"F1..F3: highest", "\xF3\xBF\xBF\xBF", true, 4, 0xFFFFF},
        {"F1..F3: fourth byte out of range", "\xF1\x80\x80\x7F", false, 3, 0},
        {"F4: highest code point", "\xF4\x8F\xBF\xBF", true, 4, 0x10FFFF},
        {"F4: above U+10FFFF", "\xF4\x90\x80\x80", false, 1, 0},
        {"F5: never a lead", "\xF5\x80\x80\x80", false, 1, 0},
        {"FF: never a lead", "\xFF", false, 1, 0},
    };
    return cases;
}

TEST(Utf8DecodeStep, BoundaryCases) {
    for (const StepCase& c : step_cases()) {
        SCOPED_TRACE(c.name);
        const utf8::Step step = utf8::decode_step(c.bytes, 0);
        EXPECT_EQ(step.valid, c.valid);
        EXPECT_EQ(step.length, c.length);
        EXPECT_EQ(step.code_point, c.code_point);
        // The same sequence after other text: a step reads from its position.
        const std::string after = "a\xC3\xA9" + c.bytes;
        const utf8::Step later = utf8::decode_step(after, 3);
        EXPECT_EQ(later.valid, c.valid);
        EXPECT_EQ(later.length, c.length);
        EXPECT_EQ(later.code_point, c.code_point);
    }
}

TEST(Utf8DecodeStep, EveryLeadByteClass) {
    struct Range {
        unsigned first, last;
        std::uint8_t length;
    };
    const Range ranges[] = {
        {0x00, 0x7F, 1}, {0x80, 0xC1, 0}, {0xC2, 0xDF, 2},
        {0xE0, 0xEF, 3}, {0xF0, 0xF4, 4}, {0xF5, 0xFF, 0},
    };
    for (const Range& range : ranges) {
        for (unsigned byte = range.first; byte <= range.last; ++byte) {
            SCOPED_TRACE(byte);
            EXPECT_EQ(utf8::lead_of(static_cast<unsigned char>(byte)).length, range.length);
        }
    }
}

// Sequences around every boundary: each byte that is not ASCII as a lead,
// followed by none to three bytes from either side of each range a second or
// later byte is held to. None is a control character, a quote or a
// backslash, so that each fits in a JSON string as it is.
std::vector<std::string> boundary_sequences() {
    const unsigned char seconds[] = {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
    const unsigned char laters[] = {0x7F, 0x80, 0xBF, 0xC0};
    std::vector<std::string> sequences;
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
        const std::string first(1, static_cast<char>(lead));
        sequences.push_back(first);
        for (const unsigned char second : seconds) {
            const std::string two = first + static_cast<char>(second);
            sequences.push_back(two);
            for (const unsigned char third : laters) {
                const std::string three = two + static_cast<char>(third);
                sequences.push_back(three);
                for (const unsigned char fourth : laters) {
                    sequences.push_back(three + static_cast<char>(fourth));
                }
            }
        }
    }
    return sequences;
}

// The reference's reading of `bytes`: one code point per character, U+FFFD
// for each maximal ill-formed subpart.
std::vector<char32_t> stepped_code_points(std::string_view bytes) {
    std::vector<char32_t> points;
    for (std::size_t at = 0; at < bytes.size();) {
        const utf8::Step step = utf8::decode_step(bytes, at);
        points.push_back(step.valid ? step.code_point : 0xFFFD);
        at += step.length;
    }
    return points;
}

bool all_valid(std::string_view bytes) { return utf8::valid_prefix_length(bytes) == bytes.size(); }

TEST(Utf8DecodeStep, AgreesWithTheReferenceDecoder) {
    for (const std::string& bytes : boundary_sequences()) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        const std::vector<char32_t> reference = fuzzref::decode_code_points(bytes);
        EXPECT_EQ(stepped_code_points(bytes), reference);
        const bool valid = std::find(reference.begin(), reference.end(), 0xFFFD) == reference.end();
        EXPECT_EQ(all_valid(bytes), valid);
    }
}

TEST(Utf8DecoderUsers, RunnerDecodesAsTheStep) {
    for (const std::string& bytes : boundary_sequences()) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(testrun::decode_lossy(bytes), fuzzref::encode(stepped_code_points(bytes)));
        EXPECT_EQ(testrun::is_valid_utf8(bytes), all_valid(bytes));
    }
}

TEST(Utf8DecoderUsers, VeskTextsReadSequencesAsTheStep) {
    for (const std::string& bytes : boundary_sequences()) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            const utf8::Step step = utf8::decode_step(bytes, at);
            EXPECT_EQ(vesk::utf8_sequence_length(bytes, at), step.valid ? step.length : 0);
        }
        EXPECT_EQ(vesk::utf8_sequence_length(bytes, bytes.size()), 0u);
    }
}

// What a transcript shows of one well-formed character, or of one byte that
// starts none.
std::string shown_alone(std::string_view bytes, const utf8::Step& step) {
    if (step.valid) return primer::terminal_safe(bytes.substr(0, step.length));
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(bytes[0]));
    return escape;
}

TEST(Utf8DecoderUsers, TranscriptsEscapeExactlyTheBytesTheStepRejects) {
    for (const std::string& bytes : boundary_sequences()) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        // No variation selector is among these sequences, so each piece is
        // shown the same alone as in the whole.
        std::string expected;
        for (std::size_t at = 0; at < bytes.size();) {
            const std::string_view rest = std::string_view(bytes).substr(at);
            const utf8::Step step = utf8::decode_step(rest, 0);
            expected += shown_alone(rest, step);
            at += step.valid ? step.length : 1;
        }
        EXPECT_EQ(primer::terminal_safe(bytes), expected);
    }
}

// Whether vesk's payload reader takes `content` for a JSON object.
bool payload_accepted(std::string_view content) {
    const int fd = memfd_create("payload", MFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
    bool accepted = true;
    try {
        if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
            lseek(fd, 0, SEEK_SET) != 0) {
            throw std::system_error(errno, std::generic_category(), "payload file");
        }
        vesk::read_payload(fd);
    } catch (const vesk::Skip&) {
        accepted = false;
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return accepted;
}

std::string payload_with(std::string_view value) {
    return R"({"k":")" + std::string(value) + R"("})";
}

TEST(Utf8DecoderUsers, PayloadReaderTakesExactlyTheStringsTheStepTakes) {
    for (const std::string& bytes : boundary_sequences()) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(payload_accepted(payload_with(bytes)), all_valid(bytes));
    }
}

// The reader sees its input in reads of 64 KiB: a character cut by the end of
// one read is judged on the bytes of the next, as if it were read whole.
TEST(Utf8DecoderUsers, PayloadReaderJudgesACharacterCutBetweenReads) {
    constexpr std::size_t READ_SIZE = 65536;  // vesk's read size
    const std::string head = R"({"k":")";
    for (const StepCase& c : step_cases()) {
        if (c.bytes.find('\0') != std::string::npos) continue;  // a NUL is refused anyway
        for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", cut after byte " + std::to_string(cut));
            // Leading whitespace puts the cut at the end of the first read.
            const std::string padding(READ_SIZE - head.size() - cut, ' ');
            const std::string content = padding + payload_with(c.bytes);
            ASSERT_EQ(content.compare(READ_SIZE - cut, c.bytes.size(), c.bytes), 0);
            EXPECT_EQ(payload_accepted(content), all_valid(c.bytes));
        }
    }
}

}  // namespace
