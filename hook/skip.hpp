// How hook-check ends without a primer.
#pragma once

#include <cstring>
#include <string>

namespace vesk {

// Thrown to end hook-check without a primer; `reason` goes to standard error.
struct Skip {
    std::string reason;
};

inline std::string errno_text(int error) { return std::strerror(error); }

}  // namespace vesk
