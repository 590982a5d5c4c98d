// Removing a scenario home on Windows, through handles only: every entry is
// opened relative to its directory's handle as itself (a link, a junction or
// a mount point is never followed or entered, and goes as an entry), and
// deleted through its own handle. A first version: the classic delete
// disposition (what every Windows and wine have), directories entered up to
// a fixed depth, a read-only file made writable only when no other name links
// to it.
#include "home_removal.hpp"

#include <windows.h>
#include <winternl.h>

#include <string>
#include <vector>

#include "relative_open.hpp"
#include "system.hpp"
#include "testrun/failure.hpp"

namespace primer {
namespace {

constexpr int DEEPEST = 64;

void note(RemovalTrouble* trouble, int error) noexcept {
    if (trouble != nullptr && trouble->error == 0) trouble->error = error;
}

std::vector<std::wstring> entry_names(HANDLE directory) {
    std::vector<std::wstring> names;
    alignas(8) unsigned char buffer[16 * 1024];
    FILE_INFO_BY_HANDLE_CLASS info_class = FileIdBothDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(directory, info_class, buffer, sizeof buffer)) {
        info_class = FileIdBothDirectoryInfo;
        for (std::size_t offset = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") names.emplace_back(name);
            if (entry->NextEntryOffset == 0) break;
            offset += entry->NextEntryOffset;
        }
    }
    return names;
}

bool mark_for_deletion(HANDLE entry) noexcept {
    FILE_DISPOSITION_INFO disposition{TRUE};
    return ::SetFileInformationByHandle(entry, FileDispositionInfo, &disposition,
                                        sizeof disposition) != 0;
}

// A read-only file cannot be deleted; its bit is cleared through its own
// handle, and only when this is its one name, so that no file outside the
// home changes.
bool clear_read_only(HANDLE entry) noexcept {
    FILE_STANDARD_INFO standard{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(entry, FileStandardInfo, &standard, sizeof standard) ||
        standard.NumberOfLinks != 1 ||
        !::GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic) ||
        !(basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
        return false;
    }
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic) != 0;
}

bool empty_below(HANDLE directory, int depth, RemovalTrouble* trouble);

bool remove_entry(HANDLE directory, const std::wstring& name, int depth, RemovalTrouble* trouble) {
    const SysResult<UniqueFd> entry = open_relative(
        directory, name,
        {.access = DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
         .share = SHARE_ALL,
         .disposition = FILE_OPEN});
    if (!entry) {
        note(trouble, entry.error());
        return false;
    }
    const SysResult<EntryAttributes> attributes = attributes_of(entry->get());
    if (!attributes) {
        note(trouble, attributes.error());
        return false;
    }
    if (attributes->directory && !attributes->reparse_point) {
        if (depth >= DEEPEST) {
            note(trouble, ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        if (!empty_below(entry->get(), depth + 1, trouble)) return false;
    }
    if (mark_for_deletion(entry->get())) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED && clear_read_only(entry->get()) &&
        mark_for_deletion(entry->get())) {
        return true;
    }
    note(trouble, static_cast<int>(error));
    return false;
}

bool empty_below(HANDLE directory, int depth, RemovalTrouble* trouble) {
    bool all = true;
    for (const std::wstring& name : entry_names(directory)) {
        if (!remove_entry(directory, name, depth, trouble)) all = false;
    }
    return all;
}

}  // namespace

bool empty_directory(NativeHandle dir_fd, RemovalTrouble* trouble) noexcept {
    try {
        return empty_below(dir_fd, 0, trouble);
    } catch (...) {
        note(trouble, ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool remove_home_at(NativeHandle, const char*, NativeHandle home_fd, RemovalTrouble* trouble,
                    const RemovalSeam*) noexcept {
    // The home was opened without FILE_SHARE_DELETE: no one has renamed or
    // replaced it, so its own handle is all that is needed. It goes when the
    // last handle to it closes.
    if (!empty_directory(home_fd, trouble)) return false;
    if (mark_for_deletion(home_fd)) return true;
    note(trouble, static_cast<int>(::GetLastError()));
    return false;
}

std::string home_left_message(const std::string& path, const RemovalTrouble& trouble) {
    return "warning: scenario home " + testrun::debug_quote(path) +
           " was not removed: " + describe_error(trouble.error) + "; remove it by hand\n";
}

void report_home_left(const std::string& path, const RemovalTrouble& trouble) noexcept {
    try {
        const std::string line = home_left_message(path, trouble);
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()),
                    &written, nullptr);
    } catch (...) {
        // Out of memory: nothing more can be said.
    }
}

}  // namespace primer
