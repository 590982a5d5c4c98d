// The sentinel's content, the same on every system: the record vesk writes,
// how much of a sentinel is read, and what a sentinel's bytes record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// The record of `version` (in recorded form): {"version":"..."}.
std::string record_text(const std::string& version);

// How many bytes of a sentinel are read when judging against `record`:
// MAX_SENTINEL_BYTES, or the record's own length when that is longer, so a
// call always reads back the record it wrote. Readers read one byte more, to
// see a sentinel that is too long.
std::size_t read_bound(const std::string& record);

// The version that a regular file holding `content` records; nothing when the
// content is longer than `most` bytes, holds a NUL (where the JSON reader
// would stop as at the end of its input) or is no record.
std::optional<std::string> recorded_version(std::string_view content, std::size_t most);

}  // namespace vesk
