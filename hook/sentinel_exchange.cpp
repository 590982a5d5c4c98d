#include "sentinel_exchange.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <utility>

#include "host.hpp"
#include "native_handle.hpp"
#include "retry_on_eintr.hpp"
#include "sentinel.hpp"
#include "sentinel_record.hpp"
#include "skip.hpp"
#include "termination_signals.hpp"

namespace vesk {
namespace {

using primer::retry_on_eintr;
using primer::UniqueFd;

// How often the sentinel may change under one call before it gives up.
constexpr int MAX_ATTEMPTS = 8;

bool same_file(const struct stat& left, const struct stat& right) {
    return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

// The sentinel's directory entry itself, held open so its identity cannot be
// reused while this call compares against it. A symbolic link is the link.
struct Entry {
    UniqueFd fd;
    struct stat status;
};

class Home {
public:
    explicit Home(const std::string& path)
        : sentinel_path_((std::filesystem::path(path) / SENTINEL_NAME).string()),
          fd_(open_home(path.c_str())) {
        if (!fd_.is_open()) throw failure(errno);
    }

    Skip failure(int error) const {
        return Skip{"cannot write " + sentinel_path_ + ": " + errno_text(error)};
    }
    int fd() const noexcept { return fd_.get(); }

    std::optional<Entry> open_entry() const {
        UniqueFd entry(vesk::open_entry(fd(), SENTINEL_NAME.data()));
        if (!entry.is_open()) {
            if (errno == ENOENT) return std::nullopt;
            throw failure(errno);
        }
        struct stat status {};
        if (::fstat(entry.get(), &status) != 0) throw failure(errno);
        return Entry{std::move(entry), status};
    }

    // The version `entry` records: only a regular file, read without
    // blocking and only up to `most` bytes, can hold one.
    std::optional<std::string> recorded_version(const Entry& entry, std::size_t most) const {
        if (!S_ISREG(entry.status.st_mode)) return std::nullopt;
        const UniqueFd file(::openat(fd(), SENTINEL_NAME.data(),
                                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (!file.is_open() || ::fstat(file.get(), &status) != 0 ||
            !same_file(status, entry.status))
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

private:
    std::string sentinel_path_;
    UniqueFd fd_;
};

std::string random_suffix() {
    constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[8];
    if (!random_bytes(bytes, sizeof bytes)) {
        const auto seed =
            static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(std::clock());
        for (std::size_t at = 0; at < sizeof bytes; ++at)
            bytes[at] = static_cast<unsigned char>(seed >> (at * 4));
    }
    std::string suffix;
    for (const unsigned char byte : bytes) suffix += LETTERS[byte % (sizeof LETTERS - 1)];
    return suffix;
}

// The new record, written and flushed under a temporary name beside the
// sentinel. Whatever the name holds when this ends is removed: the record
// when it was never placed, the stale entry it was exchanged for otherwise.
class TemporaryRecord {
public:
    TemporaryRecord(const Home& home, const std::string& text) : home_(home) {
        UniqueFd file;
        for (int attempt = 0; attempt < 100 && !file.is_open(); ++attempt) {
            name_ = "." + std::string(SENTINEL_NAME) + "." + random_suffix();
            file = UniqueFd(::openat(home.fd(), name_.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!file.is_open() && errno != EEXIST) throw home.failure(errno);
        }
        if (!file.is_open()) throw home.failure(EEXIST);
        exists_ = true;
        if (const int error = write_all(file.get(), text)) throw home.failure(error);
        if (::fsync(file.get()) != 0) throw home.failure(errno);
    }
    ~TemporaryRecord() {
        if (!exists_) return;
        if (::unlinkat(home_.fd(), name_.c_str(), 0) != 0 && errno == EISDIR) {
            ::unlinkat(home_.fd(), name_.c_str(), AT_REMOVEDIR);
        }
    }
    TemporaryRecord(const TemporaryRecord&) = delete;
    TemporaryRecord& operator=(const TemporaryRecord&) = delete;

    // Places the record where there is no sentinel; false when one appeared.
    bool take_empty_place() {
        if (rename_no_replace(home_.fd(), name_.c_str(), SENTINEL_NAME.data()) == 0) {
            exists_ = false;
            return true;
        }
        if (errno == EEXIST) return false;
        if (errno != EINVAL) throw home_.failure(errno);
        // A file system without the rename flag: a link fails as well when
        // the name is taken.
        if (::linkat(home_.fd(), name_.c_str(), home_.fd(), SENTINEL_NAME.data(), 0) == 0)
            return true;
        if (errno == EEXIST) return false;
        throw home_.failure(errno);
    }

    // Puts the record in place of `stale`; true when it was `stale` that this
    // replaced, false when another call replaced it first (whose record then
    // trades places with this one, which holds the same version).
    std::optional<bool> replace(const Entry& stale) {
        if (rename_exchange(home_.fd(), name_.c_str(), SENTINEL_NAME.data()) != 0) {
            if (errno == ENOENT) return std::nullopt;  // gone meanwhile: look again
            if (errno != EINVAL) throw home_.failure(errno);
            // A file system that cannot exchange: replace, as one call would.
            if (::renameat(home_.fd(), name_.c_str(), home_.fd(), SENTINEL_NAME.data()) != 0) {
                throw home_.failure(errno);
            }
            exists_ = false;
            return true;
        }
        struct stat replaced {};
        if (::fstatat(home_.fd(), name_.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) != 0) return false;
        return same_file(replaced, stale.status);
    }

private:
    const Home& home_;
    std::string name_;
    bool exists_ = false;
};

}  // namespace

bool claim_primer(const std::string& home_path, const std::string& version) {
    const Home home(home_path);
    const std::string text = record_text(version);
    const std::size_t most = read_bound(text);
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        const auto entry = home.open_entry();
        if (entry && home.recorded_version(*entry, most) == version) return false;
        // Never put a directory aside: it may hold anything.
        if (entry && S_ISDIR(entry->status.st_mode)) throw home.failure(EISDIR);

        const TerminationSignalsHeld held;
        TemporaryRecord record(home, text);
        if (!entry) {
            if (record.take_empty_place()) return true;
            continue;
        }
        if (const auto replaced = record.replace(*entry)) return *replaced;
    }
    throw Skip{"gave up: " + std::string(SENTINEL_NAME) + " kept changing while being replaced"};
}

}  // namespace vesk
