// The expected texts of our output formats, kept under selftest/golden/.
#pragma once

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

}  // namespace selftest
