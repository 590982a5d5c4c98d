// The helpers every golden comparison goes through.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/golden.hpp"
#include "support/suite_child.hpp"

namespace {

// Checks text normalisation, the choice between comparing and updating, and the effect of each
// mode on disk. The file tests work in a private directory: they seed it with write_text, run
// expect_golden_in with its last argument false to compare or true to update, then read the bytes
// back with file_text. Both helpers open files in binary mode, so line endings and odd bytes reach
// the assertions unaltered.
TEST(NormaliseFinishTime, ReplacesEachRunTimeAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"finished in 0.11s\n", "finished in S.SSs\n"},
        {"ok. 7 passed; finished in 123.45s\n", "ok. 7 passed; finished in S.SSs\n"},
        {"finished in 1.00s\nfinished in 2.50s", "finished in S.SSs\nfinished in S.SSs"},
        {"finished in finished in 0.01s", "finished in finished in S.SSs"},
        // Not a run time: no digits, one decimal, three decimals, no unit.
        {"finished in .25s", "finished in .25s"},
        {"finished in 0.1s", "finished in 0.1s"},
        {"finished in 0.123s", "finished in 0.123s"},
        {"finished in 0.12", "finished in 0.12"},
        {"finished in 0.12 s", "finished in 0.12 s"},
        {"Finished in 0.12s", "Finished in 0.12s"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(selftest::normalise_finish_time(text), expected) << text;
    }
}

// Returns nullopt when the file can't be opened, so a missing file never equals an expected
// string, not even an empty one.
std::optional<std::string> file_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces any existing content. The temporary stream closes at the end of the statement, so the
// bytes are flushed before the caller goes on.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(UpdateGolden, OnlyTheValueOneRewrites) {
    EXPECT_TRUE(selftest::updating_golden("1"));
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // stop its deduction. Null stands for an unset variable.
    for (const char* value : {static_cast<const char*>(nullptr), "", "0", "yes", "1 ", "true"}) {
        EXPECT_FALSE(selftest::updating_golden(value)) << (value ? value : "(unset)");
    }
}

// Comparing never writes; a difference or a missing file fails the test.
TEST(UpdateGolden, ComparingFailsOnADifferenceOrAMissingFileAndLeavesTheFile) {
    const selftest::PrivateDir dir("golden");
    write_text(dir.path() / "kept.txt", "expected\n");
    EXPECT_TRUE(selftest::expect_golden_in(dir.path(), "kept.txt", "expected\n", false));
    // The macro catches the failure raised inside it, and passes only if there is exactly one,
    // non-fatal, containing this text.
    EXPECT_NONFATAL_FAILURE(selftest::expect_golden_in(dir.path(), "kept.txt", "actual\n", false),
                            "golden file kept.txt");
    EXPECT_NONFATAL_FAILURE(selftest::expect_golden_in(dir.path(), "absent.txt", "actual\n", false),
                            "missing golden file");
    EXPECT_EQ(file_text(dir.path() / "kept.txt"), "expected\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent.txt"));
}

// Updating writes the actual bytes exactly, creates what is missing, and the
// next comparison holds.
TEST(UpdateGolden, UpdatingRewritesTheFileFromTheActualOutput) {
    const selftest::PrivateDir dir("golden");
    write_text(dir.path() / "changed.txt", "old\n");
    // The explicit length keeps the embedded NUL: 3 + 1 + 4 + 2 + 1 = 11 bytes. Without it the
    // string would end at "new".
    const std::string actual("new\0line\r\n\xFF", 11);
    // One path already holds other content; the other also lacks its parent directory.
    const std::vector<std::string> paths = {"changed.txt", "sub/created.txt"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(selftest::expect_golden_in(dir.path(), path, actual, true));
        EXPECT_EQ(file_text(dir.path() / path), actual);
        EXPECT_TRUE(selftest::expect_golden_in(dir.path(), path, actual, false));
    }
}

}  // namespace
