// The expected texts of our output formats, kept under selftest/golden/.
#pragma once

#include <cstddef>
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
        const bool time_follows = end > at + LEAD.size() && end < text.size() &&
                                  text[end] == '.' && digit_at(end + 1) && digit_at(end + 2) &&
                                  end + 3 < text.size() && text[end + 3] == 's';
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
