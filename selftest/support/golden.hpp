// The expected texts of our output formats, kept under selftest/golden/.
// PRIMER_UPDATE_GOLDEN=1 in the environment rewrites them from the actual
// output of the tests that run (review the diff before committing it).
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace selftest {

// The whole file at `relative_path` below selftest/golden/, byte for byte; a
// missing file fails the test that asked for it.
inline std::string read_golden(std::string_view relative_path) {
    const std::string path = std::string(PRIMER_GOLDEN_DIR) + "/" + std::string(relative_path);
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << "missing golden file " << path;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Whether golden files are rewritten: the variable's value is exactly "1".
bool updating_golden(const char* variable_value);

// Expects `actual` to equal the golden file at `relative_path` below
// selftest/golden/, byte for byte. With PRIMER_UPDATE_GOLDEN=1 the file is
// written from `actual` instead (only when it differs, creating it when
// missing) and the expectation holds. True when the expectation holds.
bool expect_golden(std::string_view relative_path, const std::string& actual);

// The same below `golden_dir`, updating when `update`: what expect_golden does
// with the source tree's files and the variable.
bool expect_golden_in(const std::filesystem::path& golden_dir, std::string_view relative_path,
                      const std::string& actual, bool update);

// The finish time of a run's summary line is the one value the golden texts
// do not fix: each "finished in <digits>.<two digits>s" becomes
// "finished in S.SSs".
inline std::string normalise_finish_time(const std::string& text) {
    constexpr std::string_view LEAD = "finished in ";
    const auto digit_at = [&](std::size_t at) {
        return at < text.size() && text[at] >= '0' && text[at] <= '9';
    };
    std::string normalised;
    std::size_t copied = 0;
    for (std::size_t at = text.find(LEAD); at != std::string::npos; at = text.find(LEAD, at + 1)) {
        std::size_t end = at + LEAD.size();
        while (digit_at(end)) ++end;
        const bool time_follows = end > at + LEAD.size() && end < text.size() && text[end] == '.' &&
                                  digit_at(end + 1) && digit_at(end + 2) && end + 3 < text.size() &&
                                  text[end + 3] == 's';
        if (!time_follows) continue;
        normalised.append(text, copied, at - copied);
        normalised += "finished in S.SSs";
        copied = end + 4;
        at = end + 3;
    }
    normalised.append(text, copied);
    return normalised;
}

}  // namespace selftest
