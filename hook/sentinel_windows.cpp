// The lock protocol (sentinel_lock.hpp) with Win32 calls: the lock is
// LockFileEx on last-seen-version.json.lock, which stays in the home (a file
// that others may hold open cannot be removed at once on every Windows, and
// the lock dies with the process that holds it, so a killed call leaves no
// lock behind). The new record replaces the sentinel by a rename through its
// handle with POSIX semantics where the system has it, and by MoveFileExW
// where it has not (older Windows, wine).

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sentinel.hpp"
#include "sentinel_lock.hpp"
#include "sentinel_record.hpp"
#include "skip.hpp"
#include "wide_text.hpp"

namespace vesk {
namespace {

// The system's message for a Win32 error code on one line, without its final
// period; "error N" when the system has none.
std::string windows_error_text(unsigned long code) {
    std::string text = primer::windows_error_message(code);
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (text.empty()) return "error " + std::to_string(code);
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// FILE_INFO_BY_HANDLE_CLASS's FileRenameInfoEx (Windows 10 1607), which
// mingw-w64 declares only for a later _WIN32_WINNT than the one we target.
constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;

class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    HANDLE get() const noexcept { return handle_; }
    bool is_open() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    void reset() noexcept {
        if (is_open()) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

std::string joined(const std::string& home, std::string_view name) {
    const bool separated = !home.empty() && (home.back() == '\\' || home.back() == '/');
    return home + (separated ? "" : "\\") + std::string(name);
}

class WindowsHome final : public LockingHome {
public:
    explicit WindowsHome(const std::string& home)
        : sentinel_path_(joined(home, SENTINEL_NAME)),
          sentinel_(primer::wide_from_utf8(sentinel_path_)),
          lock_path_(primer::wide_from_utf8(joined(home, LOCK_NAME))),
          temporary_(primer::wide_from_utf8(joined(home, TEMPORARY_NAME))) {}

    bool lock() override {
        lock_ = UniqueHandle(::CreateFileW(
            lock_path_.c_str(), GENERIC_READ | GENERIC_WRITE,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!lock_.is_open()) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) {
                unwritable_ = error;
                return false;
            }
            throw failure(error);
        }
        OVERLAPPED whole{};
        if (!::LockFileEx(lock_.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
            throw failure(::GetLastError());
        // Closing the handle gives the lock up, on every path.
        return true;
    }

    std::optional<std::string> recorded_version(std::size_t most) override {
        // The entry itself, never what a link or junction points to; a
        // directory opens too (backup semantics), to be refused below.
        const UniqueHandle file(::CreateFileW(
            sentinel_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
            nullptr));
        if (!file.is_open() || ::GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
        BY_HANDLE_FILE_INFORMATION information{};
        if (!::GetFileInformationByHandle(file.get(), &information) ||
            (information.dwFileAttributes &
             (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
            return std::nullopt;
        }
        std::string text(most + 1, '\0');
        std::size_t filled = 0;
        while (filled < text.size()) {
            const auto wanted =
                static_cast<DWORD>(std::min<std::size_t>(text.size() - filled, 1 << 20));
            DWORD count = 0;
            if (!::ReadFile(file.get(), text.data() + filled, wanted, &count, nullptr))
                return std::nullopt;
            if (count == 0) break;
            filled += count;
        }
        text.resize(filled);
        return vesk::recorded_version(text, most);
    }

    void replace_sentinel(const std::string& record) override {
        UniqueHandle file = create_temporary();
        DWORD error = ERROR_SUCCESS;
        for (std::size_t done = 0; error == ERROR_SUCCESS && done < record.size();) {
            DWORD count = 0;
            const auto wanted =
                static_cast<DWORD>(std::min<std::size_t>(record.size() - done, 1 << 20));
            if (!::WriteFile(file.get(), record.data() + done, wanted, &count, nullptr))
                error = ::GetLastError();
            done += count;
        }
        if (error == ERROR_SUCCESS && !::FlushFileBuffers(file.get())) error = ::GetLastError();
        if (error == ERROR_SUCCESS && !rename_by_handle(file.get())) {
            error = ::GetLastError();
            if (posix_rename_missing(error)) {
                file.reset();
                error = ::MoveFileExW(temporary_.c_str(), sentinel_.c_str(),
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                            ? ERROR_SUCCESS
                            : ::GetLastError();
            }
        }
        if (error != ERROR_SUCCESS) {
            file.reset();
            ::DeleteFileW(temporary_.c_str());
            throw failure(error);
        }
    }

    [[noreturn]] void fail_unwritable() override { throw failure(unwritable_); }

private:
    Skip failure(DWORD error) const {
        return Skip{"cannot write " + sentinel_path_ + ": " + windows_error_text(error)};
    }

    // One writer at a time: a temporary file already there was left by a
    // call that was killed, and goes first (a link goes as itself).
    UniqueHandle create_temporary() {
        for (int attempt = 0;; ++attempt) {
            UniqueHandle file(
                ::CreateFileW(temporary_.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            if (file.is_open()) return file;
            const DWORD error = ::GetLastError();
            if (error != ERROR_FILE_EXISTS || attempt > 0 || !::DeleteFileW(temporary_.c_str()))
                throw failure(error);
        }
    }

    // The temporary file renamed through its handle over the sentinel: POSIX
    // semantics replace it even while another process has it open.
    bool rename_by_handle(HANDLE file) const {
        const std::size_t name_bytes = sentinel_.size() * sizeof(wchar_t);
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        const DWORD flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
        std::memcpy(buffer.data(), &flags, sizeof flags);  // the Flags member of the union
        rename->RootDirectory = nullptr;
        rename->FileNameLength = static_cast<DWORD>(name_bytes);
        std::memcpy(rename->FileName, sentinel_.data(), name_bytes);
        return ::SetFileInformationByHandle(file, FILE_RENAME_INFO_EX, rename,
                                            static_cast<DWORD>(buffer.size())) != 0;
    }

    // Errors by which a system says it has no rename with POSIX semantics.
    static bool posix_rename_missing(DWORD error) {
        return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
               error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED;
    }

    std::string sentinel_path_;
    std::wstring sentinel_;
    std::wstring lock_path_;
    std::wstring temporary_;
    UniqueHandle lock_;
    DWORD unwritable_ = ERROR_SUCCESS;
};

}  // namespace

bool claim_primer(const std::string& home, const std::string& version) {
    WindowsHome locking(home);
    return claim_locked(locking, version);
}

}  // namespace vesk
