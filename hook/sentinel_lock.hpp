// The sentinel on systems whose rename can neither refuse an existing name
// nor exchange two (Windows, and portable POSIX): every call takes one lock
// of the home before it reads the sentinel, and keeps it until the new record
// is in place, so the first call to find no record of its version is the one
// that shows the primer. The decision is here; each system's file gives the
// lock, the read and the replacement.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <string_view>

namespace vesk {

// Beside the sentinel: the file every call locks, and the new record's
// temporary name (one writer at a time, so one name; a call that was killed
// leaves it to the next, which removes it first).
inline constexpr std::string_view LOCK_NAME = "last-seen-version.json.lock";
inline constexpr std::string_view TEMPORARY_NAME = ".last-seen-version.json.new";

// A home as the lock protocol sees it. Its destructor gives up the lock.
class LockingHome {
public:
    virtual ~LockingHome() = default;

    // Waits for the home's lock; true once it is held. False when the home
    // cannot be written, so that no call can hold the lock or change the
    // sentinel: then the sentinel is only read.
    virtual bool lock() = 0;
    // The version the sentinel records: read only from a regular file (never
    // through a link), up to `most` bytes and one more.
    virtual std::optional<std::string> recorded_version(std::size_t most) = 0;
    // Writes `record` whole under a temporary name and puts it in the
    // sentinel's place, or throws Skip and leaves no temporary file.
    virtual void replace_sentinel(const std::string& record) = 0;
    // Throws Skip with the error that kept lock() from holding the lock.
    [[noreturn]] virtual void fail_unwritable() = 0;
};

// claim_primer's rule on a LockingHome.
bool claim_locked(LockingHome& home, const std::string& version);

}  // namespace vesk
