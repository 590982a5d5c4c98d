// The expected texts of our output formats, kept under selftest/golden/.
#pragma once

#include <fstream>
#include <regex>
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

// The finish time of a run's summary line is the one value the golden texts
// do not fix: it becomes "finished in S.SSs".
inline std::string normalise_finish_time(std::string text) {
    static const std::regex FINISHED(R"(finished in [0-9]+\.[0-9]{2}s)");
    return std::regex_replace(text, FINISHED, "finished in S.SSs");
}

}  // namespace selftest
