// Text predicates for EXPECT_TRUE that show the text when they fail, for tests
// that check a piece of a long report.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace selftest {

// `what` completes the sentence "expected the text to ...", so callers pass a bare verb such as
// "contain". The whole text goes into the message between marker lines, which shows where it
// starts and ends.
inline ::testing::AssertionResult text_result(bool holds, std::string_view what,
                                              std::string_view piece, std::string_view text) {
    if (holds) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected the text to " << what << ":\n"
                                         << piece << "\n--- text ---\n"
                                         << text << "\n------------";
}

// An empty piece is found in any text, even an empty one, so it makes this succeed.
inline ::testing::AssertionResult contains(std::string_view text, std::string_view piece) {
    return text_result(text.find(piece) != std::string_view::npos, "contain", piece, text);
}

inline ::testing::AssertionResult starts_with(std::string_view text, std::string_view piece) {
    return text_result(text.starts_with(piece), "start with", piece, text);
}

inline ::testing::AssertionResult ends_with(std::string_view text, std::string_view piece) {
    return text_result(text.ends_with(piece), "end with", piece, text);
}

// The failure names the entries on one line, for example "left behind: .tmpA .tmpB"; an empty list
// is the success.
inline ::testing::AssertionResult none_left(const std::vector<std::string>& names) {
    if (names.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "left behind:";
    for (const auto& name : names) failure << " " << name;
    return failure;
}

}  // namespace selftest
