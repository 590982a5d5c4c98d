// The lock protocol (sentinel_lock.hpp) with POSIX calls and flock, for
// systems whose rename can neither refuse an existing name nor exchange two.
// The lock file is removed by the call that holds it, as its last step
// under the lock; a call that then gets the lock of the removed file sees
// that it is no longer the one in the home, and starts over. So a home is
// left with the sentinel alone, as the exchange way leaves it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "host.hpp"
#include "native_handle.hpp"
#include "retry_on_eintr.hpp"
#include "sentinel.hpp"
#include "sentinel_lock.hpp"
#include "sentinel_record.hpp"
#include "skip.hpp"
#include "termination_signals.hpp"

namespace vesk {
namespace {

using primer::retry_on_eintr;
using primer::UniqueFd;

bool same_file(const struct stat& left, const struct stat& right) {
    return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

// `path`/`name`, as the other systems' messages join them.
std::string joined(const std::string& path, std::string_view name) {
    return path + (!path.empty() && path.back() == '/' ? "" : "/") + std::string(name);
}

// A directory's entries reached through its descriptor, or by path when the
// directory cannot be opened (a home its user may search and write but not
// list: O_SEARCH, which would open it for lookups alone, is not in every C
// library).
class Directory {
public:
    explicit Directory(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!fd_.is_open()) {
            if (errno != EACCES) error_ = errno;
            prefix_ = path + "/";
        }
    }
    int error() const noexcept { return error_; }
    int at() const noexcept { return fd_.is_open() ? fd_.get() : AT_FDCWD; }
    std::string name(std::string_view entry) const { return prefix_ + std::string(entry); }

private:
    UniqueFd fd_;
    std::string prefix_;
    int error_ = 0;
};

class PosixHome final : public LockingHome {
public:
    explicit PosixHome(const std::string& path)
        : sentinel_path_(joined(path, SENTINEL_NAME)), directory_(path) {
        if (directory_.error() != 0) throw failure(directory_.error());
    }
    ~PosixHome() override {
        // Removed while still locked: whoever waits on it starts over.
        if (locked_) ::unlinkat(directory_.at(), directory_.name(LOCK_NAME).c_str(), 0);
    }
    PosixHome(const PosixHome&) = delete;
    PosixHome& operator=(const PosixHome&) = delete;

    bool lock() override {
        for (;;) {
            const std::string name = directory_.name(LOCK_NAME);
            lock_ =
                UniqueFd(::openat(directory_.at(), name.c_str(),
                                  O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
            if (!lock_.is_open()) {
                if (errno == EACCES || errno == EROFS || errno == EPERM) {
                    unwritable_ = errno;
                    return false;
                }
                throw failure(errno);
            }
            struct stat locked {};
            if (::fstat(lock_.get(), &locked) != 0) throw failure(errno);
            if (!S_ISREG(locked.st_mode)) throw failure(EEXIST);
            if (retry_on_eintr([&] { return ::flock(lock_.get(), LOCK_EX); }) != 0)
                throw failure(errno);
            // The file locked must still be the one in the home.
            struct stat current {};
            if (::fstatat(directory_.at(), name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
                same_file(current, locked)) {
                locked_ = true;
                return true;
            }
        }
    }

    std::optional<std::string> recorded_version(std::size_t most) override {
        const UniqueFd file(::openat(directory_.at(), directory_.name(SENTINEL_NAME).c_str(),
                                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (!file.is_open() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
            return std::nullopt;
        std::string text(most + 1, '\0');
        std::size_t filled = 0;
        while (filled < text.size()) {
            const ssize_t count = retry_on_eintr(
                [&] { return ::read(file.get(), text.data() + filled, text.size() - filled); });
            if (count == 0) break;
            if (count < 0) return std::nullopt;
            filled += static_cast<std::size_t>(count);
        }
        text.resize(filled);
        return vesk::recorded_version(text, most);
    }

    void replace_sentinel(const std::string& record) override {
        const TerminationSignalsHeld held;
        const std::string temporary = directory_.name(TEMPORARY_NAME);
        UniqueFd file;
        for (int attempt = 0; attempt < 2 && !file.is_open(); ++attempt) {
            file = UniqueFd(::openat(directory_.at(), temporary.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            // Left by a call that was killed: under the lock, nobody else's.
            if (!file.is_open() && errno == EEXIST)
                ::unlinkat(directory_.at(), temporary.c_str(), 0);
            else if (!file.is_open())
                throw failure(errno);
        }
        if (!file.is_open()) throw failure(EEXIST);
        int error = write_all(file.get(), record);
        if (error == 0 && ::fsync(file.get()) != 0) error = errno;
        if (error == 0 && file.close() != 0) error = errno;
        if (error == 0 && ::renameat(directory_.at(), temporary.c_str(), directory_.at(),
                                     directory_.name(SENTINEL_NAME).c_str()) != 0)
            error = errno;
        if (error != 0) {
            ::unlinkat(directory_.at(), temporary.c_str(), 0);
            throw failure(error);
        }
    }

    [[noreturn]] void fail_unwritable() override { throw failure(unwritable_); }

private:
    Skip failure(int error) const {
        return Skip{"cannot write " + sentinel_path_ + ": " + errno_text(error)};
    }

    std::string sentinel_path_;
    Directory directory_;
    UniqueFd lock_;
    bool locked_ = false;
    int unwritable_ = 0;
};

}  // namespace

bool claim_primer(const std::string& home, const std::string& version) {
    PosixHome locking(home);
    return claim_locked(locking, version);
}

}  // namespace vesk
