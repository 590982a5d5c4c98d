/*
 * Compares a test's actual text with a stored file, or rewrites that file when updating is on.
 * expect_golden supplies the compiled-in directory and the environment's switch; expect_golden_in
 * does the work on explicit arguments. A mismatch is reported through non-fatal gtest expectations
 * and again in the returned bool.
 */
#include "support/golden.hpp"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <system_error>

namespace selftest {
namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

bool updating_golden(const char* variable_value) {
    return variable_value != nullptr && std::string_view(variable_value) == "1";
}

bool expect_golden(std::string_view relative_path, const std::string& actual) {
    return expect_golden_in(PRIMER_GOLDEN_DIR, relative_path, actual,
                            updating_golden(std::getenv("PRIMER_UPDATE_GOLDEN")));
}

bool expect_golden_in(const std::filesystem::path& golden_dir, std::string_view relative_path,
                      const std::string& actual, bool update) {
    const std::filesystem::path path = golden_dir / relative_path;
    const std::optional<std::string> golden = read_whole(path);
    if (update) {
        // An empty optional equals no string, so a missing file is written even when `actual` is
        // empty.
        if (golden == actual) return true;
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << actual;
        // Closing flushes, so a late write error still reaches the stream state tested below.
        file.close();
        EXPECT_TRUE(file) << "cannot write golden file " << path.string();
        if (file) std::cerr << "updated golden file " << path.string() << "\n";
        return static_cast<bool>(file);
    }
    EXPECT_TRUE(golden) << "missing golden file " << path.string();
    // EXPECT_TRUE does not end the function; without this return an empty optional would be
    // dereferenced.
    if (!golden) return false;
    EXPECT_EQ(actual, *golden) << "golden file " << relative_path
                               << " (PRIMER_UPDATE_GOLDEN=1 rewrites it from the actual output)";
    return actual == *golden;
}

}  // namespace selftest
