/*
 * One lock spans the read, the decision and the replacement.
 */
#include "sentinel_lock.hpp"

#include "sentinel_record.hpp"

namespace vesk {

bool claim_locked(LockingHome& home, const std::string& version) {
    const std::string record = record_text(version);
    const bool locked = home.lock();
    if (home.recorded_version(read_bound(record)) == version) return false;
    // Tested after the read, so an unwritable home already recording `version` returns false
    // without throwing.
    if (!locked) home.fail_unwritable();
    home.replace_sentinel(record);
    return true;
}

}  // namespace vesk
