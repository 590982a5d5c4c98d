// UTF-8 repair shared by the reports and the suite's readers.
#pragma once

#include <string>
#include <string_view>

namespace testrun {

// Each maximal ill-formed subsequence becomes one U+FFFD; valid input comes
// back unchanged.
std::string decode_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace testrun
