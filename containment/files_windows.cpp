/*
 * Does the work of files.hpp with Windows handles: Win32 calls where a whole path is given,
 * open_relative where a name is looked up in an open directory. Where the kind of an opened entry
 * matters, attributes_of asks the handle itself, so the answer concerns the object held and not
 * whatever the path names by then. Failures found here carry Win32 error codes in the place of
 * errno values.
 */
#include "files.hpp"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <new>

#include "relative_open.hpp"
#include "wide_text.hpp"

namespace fs = std::filesystem;

namespace primer {
namespace {

// Asked for when the directory is opened, since a handle's rights are fixed then: listing, passing
// through and adding entries. An open fails if any one of them is denied.
constexpr unsigned long DIRECTORY_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE |
                                           FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES;

template <class T>
SysResult<T> last_error() {
    // Reads the thread's last error, so it must come straight after the failed call, before
    // another call can change it.
    return SysResult<T>::failure(static_cast<int>(::GetLastError()));
}

// A directory opened by its path, following links on the way and at its end,
// as a walk from the root does on POSIX systems; fails when it is not one.
SysResult<UniqueFd> open_directory_by_path(const fs::path& path) {
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. The flag does not keep
    // ordinary files out, hence the directory test below.
    UniqueFd handle(::CreateFileW(path.c_str(), DIRECTORY_ACCESS | SYNCHRONIZE, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.is_open()) return last_error<UniqueFd>();
    const SysResult<EntryAttributes> attributes = attributes_of(handle.get());
    if (!attributes) return SysResult<UniqueFd>::failure(attributes.error());
    if (!attributes->directory) return SysResult<UniqueFd>::failure(ERROR_DIRECTORY);
    return handle;
}

}  // namespace

WalkedDirectory walk_to_directory(std::string_view path) {
    // No sticky directories and no links of other users to refuse: the path
    // is opened as the system resolves it, its last component made first
    // when it is missing.
    WalkedDirectory walked;
    const fs::path target(wide_from_utf8(path));
    SysResult<UniqueFd> directory = open_directory_by_path(target);
    // Only the last component is missing in this case. A missing parent gives
    // ERROR_PATH_NOT_FOUND, which goes on to CannotOpen, so parents are not made.
    if (!directory && (directory.error() == ERROR_FILE_NOT_FOUND)) {
        // An existing name is accepted, as it may have appeared since the first open; the second
        // open decides whether it is a directory.
        if (!::CreateDirectoryW(target.c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            walked.failure.kind = WalkFailure::Kind::CannotCreate;
            walked.failure.error = static_cast<int>(::GetLastError());
            return walked;
        }
        directory = open_directory_by_path(target);
    }
    if (!directory) {
        walked.failure.kind = WalkFailure::Kind::CannotOpen;
        walked.failure.error = directory.error();
        return walked;
    }
    walked.directory = std::move(*directory);
    return walked;
}

int make_directory_at(NativeHandle dir_fd, const std::string& name, unsigned) noexcept {
    // An exception that left a noexcept function would end the process, so running out of memory
    // becomes an error code.
    try {
        // The new directory's permissions are its parent's, inherited.
        const SysResult<UniqueFd> made = open_relative(dir_fd, wide_from_utf8(name),
                                                       {.access = FILE_LIST_DIRECTORY,
                                                        .share = SHARE_ALL,
                                                        .disposition = FILE_CREATE,
                                                        .options = FILE_DIRECTORY_FILE});
        // FILE_CREATE fails when the name is taken. The handle served only to make the directory
        // and is released with `made`.
        return made ? 0 : made.error();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

SysResult<UniqueFd> open_directory_at(NativeHandle dir_fd, const std::string& name) noexcept {
    try {
        SysResult<UniqueFd> directory = open_relative(dir_fd, wide_from_utf8(name),
                                                      {.access = DIRECTORY_ACCESS,
                                                       .share = SHARE_ALL,
                                                       .disposition = FILE_OPEN,
                                                       .options = FILE_DIRECTORY_FILE});
        if (!directory) return directory;
        // A junction is a directory too, so FILE_DIRECTORY_FILE does not rule it out; its reparse
        // point attribute does.
        const SysResult<EntryAttributes> attributes = attributes_of(directory->get());
        if (!attributes) return SysResult<UniqueFd>::failure(attributes.error());
        if (attributes->reparse_point) return SysResult<UniqueFd>::failure(ERROR_CANT_ACCESS_FILE);
        return directory;
    } catch (const std::bad_alloc&) {
        return SysResult<UniqueFd>::failure(ERROR_NOT_ENOUGH_MEMORY);
    }
}

SysResult<UniqueFd> open_directory_for_reading(const fs::path& path) noexcept {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link at the path's end itself, so that the test below
    // can refuse it. open_directory_by_path omits the flag because it means to follow links.
    UniqueFd handle(::CreateFileW(
        path.c_str(), DIRECTORY_ACCESS | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.is_open()) return last_error<UniqueFd>();
    const SysResult<EntryAttributes> attributes = attributes_of(handle.get());
    if (!attributes) return SysResult<UniqueFd>::failure(attributes.error());
    if (attributes->reparse_point) return SysResult<UniqueFd>::failure(ERROR_CANT_ACCESS_FILE);
    if (!attributes->directory) return SysResult<UniqueFd>::failure(ERROR_DIRECTORY);
    return handle;
}

SysResult<UniqueFd> create_new_file_at(NativeHandle dir_fd, const std::string& name,
                                       unsigned) noexcept {
    try {
        // While the handle is open, others may open the file for reading, but not for writing or
        // deletion.
        return open_relative(dir_fd, wide_from_utf8(name),
                             {.access = GENERIC_WRITE,
                              .share = FILE_SHARE_READ,
                              .disposition = FILE_CREATE,
                              .options = FILE_NON_DIRECTORY_FILE});
    } catch (const std::bad_alloc&) {
        return SysResult<UniqueFd>::failure(ERROR_NOT_ENOUGH_MEMORY);
    }
}

int write_all(NativeHandle fd, std::string_view text) noexcept {
    while (!text.empty()) {
        // WriteFile counts in a DWORD, which may be narrower than size_t, so a call gets at most 1
        // MiB: 2.5 MiB goes out as 1, 1 and 0.5 when each piece is written whole.
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
        DWORD written = 0;
        if (!::WriteFile(fd, text.data(), piece, &written, nullptr))
            return static_cast<int>(::GetLastError());
        text.remove_prefix(written);
    }
    return 0;
}

SysResult<std::vector<std::string>> sorted_entry_names(NativeHandle dir_fd) {
    // Read from the start each time (the restart class), on the caller's own
    // handle: no other listing of it runs meanwhile.
    std::vector<std::string> names;
    // The entries hold 64-bit fields and are read in place, so the buffer needs their alignment.
    alignas(8) unsigned char buffer[16 * 1024];
    FILE_INFO_BY_HANDLE_CLASS info_class = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(dir_fd, info_class, buffer, sizeof buffer)) {
            // The end of the listing arrives as a failed call with this code; any other code is a
            // real failure.
            if (::GetLastError() == ERROR_NO_MORE_FILES) break;
            return last_error<std::vector<std::string>>();
        }
        // Only the first call may restart: with the restart class kept, each call would return the
        // first batch again and the loop would not end.
        info_class = FileIdBothDirectoryInfo;
        for (std::size_t offset = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
            // FileNameLength counts bytes and the name has no terminating NUL: a length of 10 is
            // five wchar_t.
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") names.push_back(utf8_from_wide(name));
            // Offsets count from the current entry, and zero marks the last one of this batch, not
            // of the directory.
            if (entry->NextEntryOffset == 0) break;
            offset += entry->NextEntryOffset;
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

SysResult<EntryInfo> entry_info_at(NativeHandle dir_fd, const std::string& name) {
    const SysResult<UniqueFd> entry = open_relative(
        dir_fd, wide_from_utf8(name),
        {.access = FILE_READ_ATTRIBUTES, .share = SHARE_ALL, .disposition = FILE_OPEN});
    if (!entry) return SysResult<EntryInfo>::failure(entry.error());
    const SysResult<EntryAttributes> attributes = attributes_of(entry->get());
    if (!attributes) return SysResult<EntryInfo>::failure(attributes.error());
    EntryInfo info;
    // Tested first, because a link to a directory has the directory attribute as well. Only the
    // type is set for it: size stays 0 and link_target empty.
    if (attributes->reparse_point) {
        info.type = FileType::Link;
    } else if (attributes->directory) {
        info.type = FileType::Directory;
    } else {
        info.type = FileType::Regular;
        info.size = attributes->size;
    }
    return info;
}

bool is_executable_file(const fs::path& path) noexcept {
    const SysResult<FileType> type = file_type_of(path);
    return type && *type == FileType::Regular;
}

std::optional<fs::path> search_path_for(const std::string& program, const fs::path&) {
    // As CreateProcessW looks a bare name up: ".exe" added when it has no
    // extension of its own.
    const std::wstring name = wide_from_utf8(program);
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        // Returns 0 when nothing is found, the length without the NUL when the path fits, and the
        // size needed with the NUL when it does not. A path of 300 characters first gives 301
        // against a buffer of 260; the buffer grows to 301, and the next call gives 300, which
        // fits.
        const DWORD length = ::SearchPathW(nullptr, name.c_str(), L".exe",
                                           static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (length == 0) return std::nullopt;
        if (length < found.size()) {
            found.resize(length);
            return fs::path(found);
        }
        found.resize(length);
    }
}

long own_process_id() noexcept { return static_cast<long>(::GetCurrentProcessId()); }

}  // namespace primer
