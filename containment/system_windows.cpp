/*
 * Answers the platform questions with Win32 calls, where an error is a GetLastError code carried
 * as an int. Callers hold UTF-8 and the W calls take UTF-16, so text passes through wide_from_utf8
 * and utf8_from_wide on the way. Paths and variables of unknown length are read in a loop that
 * enlarges the buffer until the answer fits. The functions that read or write a file open it
 * relative to a directory handle and check what was opened before they touch its contents. The
 * environment copies are the state kept between calls, guarded by a mutex.
 */
#include "system.hpp"

#include <bcrypt.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "relative_open.hpp"
#include "testrun/failure.hpp"  // debug_quote
#include "wide_text.hpp"

namespace primer {
namespace {

// The broad class of an error, named as on POSIX systems, so that a notice
// reads the same on both.
std::string_view error_kind(DWORD error) {
    // Several codes share one kind, so the kind alone does not identify the error; describe_error
    // prints the number beside it. A code without a case here still gets a kind, Uncategorized.
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return "NotFound";
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_PRIVILEGE_NOT_HELD: return "PermissionDenied";
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return "AlreadyExists";
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return "BrokenPipe";
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME: return "InvalidInput";
        case ERROR_DIRECTORY: return "NotADirectory";
        case ERROR_DIR_NOT_EMPTY: return "DirectoryNotEmpty";
        case ERROR_WRITE_PROTECT: return "ReadOnlyFilesystem";
        case ERROR_FILENAME_EXCED_RANGE: return "InvalidFilename";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return "StorageFull";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return "OutOfMemory";
        case ERROR_CALL_NOT_IMPLEMENTED:
        case ERROR_NOT_SUPPORTED: return "Unsupported";
        case ERROR_TIMEOUT:
        case WAIT_TIMEOUT: return "TimedOut";
        case ERROR_OPERATION_ABORTED: return "Interrupted";
        case ERROR_NOT_SAME_DEVICE: return "CrossesDevices";
        default: return "Uncategorized";
    }
}

}  // namespace

ProcessEnd decode_wait_status(int wait_status) noexcept {
    // No signals: the exit code is all there is, kept in the status as it is.
    return ProcessEnd{true, wait_status, 0};
}

const char* signal_abbreviation(int) noexcept { return nullptr; }

const char* const* process_environment() noexcept {
    // A UTF-8 copy of the wide environment, made again on each call; the
    // earlier copies stay, since a caller may still hold one.
    static std::mutex mutex;
    // The outer vectors hold pointers, so when they grow the lists they point to stay where they
    // are, and an array handed out earlier remains valid. Nothing is ever taken out, so memory use
    // rises with each call.
    static std::vector<std::vector<std::string>*> copies;
    static std::vector<std::vector<const char*>*> arrays;
    std::lock_guard lock(mutex);
    try {
        wchar_t* block = ::GetEnvironmentStringsW();
        auto* entries = new std::vector<std::string>;
        // The block is a run of NUL-terminated strings closed by an empty one: "A=1\0B=2\0\0"
        // yields two entries. A null block yields none, and the result is then an array holding
        // just the closing null.
        for (const wchar_t* entry = block; block != nullptr && *entry != L'\0';) {
            const std::wstring_view text(entry);
            // Entries such as "=C:=C:\\dir" keep the current directory of a drive.
            if (text.front() != L'=') entries->push_back(utf8_from_wide(text));
            // Steps over the text and its NUL: "A=1" has three units, so the next entry starts
            // four further on.
            entry += text.size() + 1;
        }
        if (block != nullptr) ::FreeEnvironmentStringsW(block);
        auto* array = new std::vector<const char*>;
        // The pointers are taken only once the list is complete: a later push_back could move the
        // strings, and c_str() of a short string moves with it.
        for (const std::string& entry : *entries) array->push_back(entry.c_str());
        array->push_back(nullptr);
        copies.push_back(entries);
        arrays.push_back(array);
        return array->data();
    } catch (const std::bad_alloc&) {
        // The function is noexcept, so running out of memory is answered with an empty
        // environment; the caller gets an array it can walk, not null.
        static const char* const EMPTY[] = {nullptr};
        return EMPTY;
    }
}

void remember_invocation(const char*) noexcept {}  // GetModuleFileNameW tells

SysResult<std::filesystem::path> own_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return SysResult<std::filesystem::path>::failure(static_cast<int>(::GetLastError()));
        // When the buffer is too small the call cuts the path off and answers the buffer's size,
        // so only a smaller length proves the path whole. A path of 300 units fills the first 260,
        // is rejected, and fits after the doubling to 520.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

const std::string_view OWN_EXECUTABLE_SOURCE = "GetModuleFileNameW";
const std::string_view EXECUTABLE_SUFFIX = ".exe";

// Builds the one-line form of an error: code 5 gives `Os { code: 5, kind: PermissionDenied,
// message: ... }`, the message quoted by debug_quote. The cast back to DWORD prints a code above
// the range of int as the positive number Windows uses.
std::string describe_error(int error) {
    const auto code = static_cast<DWORD>(error);
    std::string text = "Os { code: ";
    text += std::to_string(code);
    text += ", kind: ";
    text += error_kind(code);
    text += ", message: ";
    text += testrun::debug_quote(windows_error_message(code));
    text += " }";
    return text;
}

// ERROR_DIRECTORY is also what open_directory_for_search answers by itself for something that is
// no directory, and ERROR_NOT_ENOUGH_MEMORY what the functions below answer for bad_alloc. Change
// these values together with those returns.
const SystemErrors SYSTEM_ERRORS{
    .already_exists = ERROR_ALREADY_EXISTS,
    .not_a_directory = ERROR_DIRECTORY,
    .invalid_argument = ERROR_INVALID_PARAMETER,
    .out_of_memory = ERROR_NOT_ENOUGH_MEMORY,
    .not_a_program = ERROR_BAD_EXE_FORMAT,
};

// Goes from the native UTF-16 directly to UTF-8; path::string() would go through a narrow code
// page, which cannot hold every name.
std::string path_text(const std::filesystem::path& path) { return utf8_from_wide(path.native()); }

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(wide_from_utf8(text));
}

// The colon counts because "C:tool.exe" names a drive without any slash; "tool.exe" holds no
// directory part.
bool holds_directory_part(std::string_view text) noexcept {
    return text.find_first_of("/\\:") != std::string_view::npos;
}

std::optional<std::string> environment_variable(std::string_view name) {
    const std::wstring wide_name = wide_from_utf8(name);
    std::wstring value(256, L'\0');
    // On success the length leaves out the NUL; when the buffer is too small it is the size
    // needed, NUL included. A value of 300 units answers 301 at first, then 300 in a buffer of
    // 301, which passes the test below. It is a loop because another thread may lengthen the value
    // between two calls.
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                       static_cast<DWORD>(value.size()));
        // Zero means a missing variable or an empty value, and the last error tells which. It is
        // cleared before the call because success need not reset it, and an old
        // ERROR_ENVVAR_NOT_FOUND would make an empty value look missing.
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return utf8_from_wide(value);
        }
        value.resize(length);
    }
}

int set_environment_variable(std::string_view name, std::string_view value) noexcept {
    // c_str() ends at the first NUL for the system, so a value "a\0b" would be stored as "a"
    // without any error; such text is refused instead.
    if (holds_nul(name) || holds_nul(value)) return ERROR_INVALID_PARAMETER;
    try {
        if (!::SetEnvironmentVariableW(wide_from_utf8(name).c_str(), wide_from_utf8(value).c_str()))
            return static_cast<int>(::GetLastError());
    } catch (const std::bad_alloc&) {
        // The conversions allocate, and an exception leaving a noexcept function would end the
        // process.
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

int remove_environment_variable(std::string_view name) noexcept {
    try {
        // A null value deletes the variable. One that was not there counts as removed, so calling
        // this twice gives 0 both times.
        if (!::SetEnvironmentVariableW(wide_from_utf8(name).c_str(), nullptr) &&
            ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
            return static_cast<int>(::GetLastError());
        }
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

std::filesystem::path configured_temporary_directory() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
    // Zero is a failure, and a length beyond the buffer is the size that would have been needed,
    // with no path written; both fall back to a fixed directory.
    if (length == 0 || length > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
    // The length limit below spares a root: "C:\\" has three units and keeps its separator, since
    // "C:" alone means the current directory of that drive.
    std::wstring text(buffer, length);
    // "C:\\Temp\\" names the directory; without its last separator it joins
    // names as any other path does.
    if (text.size() > 3 && text.back() == L'\\') text.pop_back();
    return std::filesystem::path(text);
}

std::tm utc_calendar_time(std::time_t time) noexcept {
    // Microsoft's gmtime_s takes the result first and the time second, the reverse of the C11
    // function of that name.
    std::tm utc{};
    ::gmtime_s(&utc, &time);
    return utc;
}

// Links are followed, so the answer is the kind of the target. FILE_FLAG_BACKUP_SEMANTICS is
// needed because CreateFileW opens no directory without it.
SysResult<FileType> file_type_of(const std::filesystem::path& path) noexcept {
    // Opened without access to the contents: only its kind is asked.
    const HANDLE handle = ::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return SysResult<FileType>::failure(static_cast<int>(::GetLastError()));
    // Owns the handle from here on, so each return below closes it; the error code is read before
    // that happens.
    const UniqueFd owned(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info))
        return SysResult<FileType>::failure(static_cast<int>(::GetLastError()));
    // Asked before GetFileType, which answers FILE_TYPE_DISK for a directory as well.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::Directory;
    switch (::GetFileType(handle)) {
        case FILE_TYPE_DISK: return FileType::Regular;
        case FILE_TYPE_CHAR: return FileType::CharacterDevice;
        case FILE_TYPE_PIPE: return FileType::Fifo;
        default: return FileType::Unknown;
    }
}

std::optional<std::uint64_t> random_from_os() noexcept {
    std::uint64_t value = 0;
    // The algorithm handle may be null only together with BCRYPT_USE_SYSTEM_PREFERRED_RNG.
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return std::nullopt;
    }
    return value;
}

SysResult<UniqueFd> open_directory_for_search(const std::filesystem::path& path,
                                              bool follow_last) noexcept {
    // With FILE_FLAG_OPEN_REPARSE_POINT a link is opened itself, not its target, so that the
    // attributes read below show it and it can be refused.
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (follow_last ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    UniqueFd handle(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, flags, nullptr));
    if (!handle.is_open()) return SysResult<UniqueFd>::failure(static_cast<int>(::GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info))
        return SysResult<UniqueFd>::failure(static_cast<int>(::GetLastError()));
    // CreateFileW opens a plain file just as readily, so the kind is checked afterwards. It is
    // asked of the handle, not the path, so a name replaced in the meantime cannot change the
    // answer. Without follow_last any reparse point is refused, a junction as well as a symbolic
    // link.
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (!follow_last && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
        return SysResult<UniqueFd>::failure(ERROR_DIRECTORY);
    }
    return handle;
}

SysResult<UniqueFd> duplicate(NativeHandle fd) noexcept {
    HANDLE copy = nullptr;
    // FALSE keeps child processes from inheriting the copy; DUPLICATE_SAME_ACCESS makes the access
    // argument of 0 ignored.
    if (!::DuplicateHandle(::GetCurrentProcess(), fd, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return SysResult<UniqueFd>::failure(static_cast<int>(::GetLastError()));
    }
    return UniqueFd(copy);
}

SysResult<std::string> read_regular_file_at(NativeHandle dir_fd, const std::string& name,
                                            std::size_t limit) {
    const SysResult<UniqueFd> file =
        open_relative(dir_fd, wide_from_utf8(name),
                      {.access = GENERIC_READ,
                       .share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       .disposition = FILE_OPEN,
                       .options = FILE_NON_DIRECTORY_FILE});
    if (!file) return SysResult<std::string>::failure(file.error());
    // A link (any reparse point) or anything but a file on a disk is not read.
    const SysResult<EntryAttributes> attributes = attributes_of(file->get());
    if (!attributes) return SysResult<std::string>::failure(attributes.error());
    if (attributes->reparse_point || ::GetFileType(file->get()) != FILE_TYPE_DISK)
        return SysResult<std::string>::failure(ERROR_INVALID_PARAMETER);
    std::string content;
    char buffer[4096];
    // Reads up to one byte past the limit, so that a result longer than `limit` tells the caller
    // the file was too large. With a limit of 5000 the reads ask for 4096 and then 905 bytes, and
    // the loop ends at 5001.
    while (content.size() <= limit) {
        const auto wanted = static_cast<DWORD>(std::min(sizeof buffer, limit + 1 - content.size()));
        DWORD count = 0;
        if (!::ReadFile(file->get(), buffer, wanted, &count, nullptr))
            return SysResult<std::string>::failure(static_cast<int>(::GetLastError()));
        // A successful read of no bytes is the end of the file.
        if (count == 0) break;
        content.append(buffer, count);
    }
    return content;
}

int write_file_at(NativeHandle dir_fd, const std::string& name, std::string_view text) noexcept {
    try {
        // Opened as it is, a link included, and truncated only once it is
        // known to be a file of its own.
        SysResult<UniqueFd> file = open_relative(dir_fd, wide_from_utf8(name),
                                                 {.access = GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                                  .share = FILE_SHARE_READ,
                                                  .disposition = FILE_OPEN_IF,
                                                  .options = FILE_NON_DIRECTORY_FILE});
        if (!file) return file.error();
        // GENERIC_WRITE does not include the right to read attributes, hence the
        // FILE_READ_ATTRIBUTES in the access asked for above.
        const SysResult<EntryAttributes> attributes = attributes_of(file->get());
        if (!attributes) return attributes.error();
        if (attributes->reparse_point) return ERROR_CANT_ACCESS_FILE;
        // A newly opened handle stands at offset 0, so setting the end here empties the file.
        if (!::SetEndOfFile(file->get())) return static_cast<int>(::GetLastError());
        while (!text.empty()) {
            // Pieces of at most 1 MiB keep the size within a DWORD. The text advances by what was
            // written, not by what was asked, so a partial write goes on where it stopped.
            const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
            DWORD written = 0;
            if (!::WriteFile(file->get(), text.data(), piece, &written, nullptr))
                return static_cast<int>(::GetLastError());
            text.remove_prefix(written);
        }
        // Closed by hand because the destructor would drop the error.
        if (file->close() != 0) return static_cast<int>(::GetLastError());
        return 0;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace primer
