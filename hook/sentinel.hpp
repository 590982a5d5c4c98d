// The sentinel: $KVR_HOME/last-seen-version.json, the record that the primer
// was shown for a version.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::string_view SENTINEL_NAME = "last-seen-version.json";

// The most of a sentinel that is read: a longer one is no record, unless the
// record of the version being judged is itself longer, in which case that
// record's length is the bound. A call always reads back the record it wrote,
// whatever the version's length.
inline constexpr std::size_t MAX_SENTINEL_BYTES = 64 * 1024;

// Decides whether this call shows the primer for `version` (in recorded form)
// and, when it does, records that before it returns true. Among any number of
// concurrent calls on one home exactly one returns true, as long as the home
// holds no record of `version`: a new record only ever replaces the very entry
// that was judged stale, or takes a place that was empty. An entry that is not
// a regular file holding a record within the bound above counts as no record
// and is replaced. Throws Skip when the record cannot be written.
//
// Two ways keep the rule, one per system (sentinel_exchange.cpp, where a
// rename can refuse an existing name or exchange two; sentinel_lock.cpp,
// where it cannot, with a lock taken by every call).
bool claim_primer(const std::string& home, const std::string& version);

}  // namespace vesk
