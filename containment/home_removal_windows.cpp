#include "home_removal.hpp"

// clang-format off: windows.h first, the native declarations after it.
#include <windows.h>
#include <winternl.h>
// clang-format on

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "system.hpp"
#include "testrun/failure.hpp"

namespace primer {
namespace {

// Status codes this file tells apart (ntstatus.h cannot be included beside
// windows.h).
constexpr NTSTATUS NT_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034UL);
constexpr NTSTATUS NT_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056UL);
constexpr NTSTATUS NT_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035UL);

// FileDispositionInfoEx, which mingw declares only for builds that require
// Windows 10 1607; older systems refuse it, and the code below copes.
constexpr auto DISPOSITION_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Whether the system lacks FileDispositionInfoEx (older Windows, wine): learnt
// once, then the plain disposition is used at once.
std::atomic<bool> posix_deletion_missing{false};

// Names of directories moved up to the top; a clash only costs another name.
constexpr int MOVE_NAME_ATTEMPTS = 1000;

// Directory entries read at once from one level: room for several entries,
// and always for one with the longest name (255 UTF-16 units).
constexpr std::size_t LISTING_BYTES = 4096;
constexpr std::size_t NAME_UNITS = 256;

// Where a failure was met, for the message: nothing (the directory being
// emptied itself), or an entry of the current level.
struct Place {
    const wchar_t* name = nullptr;
    std::size_t units = 0;
};

// One directory being read, with the listing kept in a buffer of its own.
// Left uninitialised until the walk enters the level, so that the memory of
// levels a home never reaches is never touched.
struct Level {
    HANDLE handle;
    bool owns_handle;
    bool failed;
    bool restart;   // the next read starts the listing over
    bool buffered;  // `listing` holds entries not yet taken
    std::size_t next;
    std::size_t name_units;
    wchar_t name[NAME_UNITS];  // its entry in the level above
    alignas(LARGE_INTEGER) unsigned char listing[LISTING_BYTES];

    void enter(HANDLE level_handle, bool owned) noexcept {
        handle = level_handle;
        owns_handle = owned;
        failed = false;
        restart = true;
        buffered = false;
        next = 0;
        name_units = 0;
    }
};

struct Entry {
    const wchar_t* name = nullptr;
    std::size_t units = 0;
    DWORD attributes = 0;
    std::uint64_t file_id = 0;  // 0 when not known
};

// The next entry of `level`; false at the end (error 0) or on an error.
bool next_entry(Level& level, Entry& entry, DWORD& error) noexcept {
    error = 0;
    if (!level.buffered) {
        const FILE_INFO_BY_HANDLE_CLASS kind =
            level.restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
        level.restart = false;
        if (!::GetFileInformationByHandleEx(level.handle, kind, level.listing,
                                            sizeof level.listing)) {
            error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES) error = 0;
            return false;
        }
        level.buffered = true;
        level.next = 0;
    }
    const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(level.listing + level.next);
    entry.name = record->FileName;
    entry.units = record->FileNameLength / sizeof(wchar_t);
    entry.attributes = record->FileAttributes;
    entry.file_id = static_cast<std::uint64_t>(record->FileId.QuadPart);
    if (record->NextEntryOffset == 0) {
        level.buffered = false;
    } else {
        level.next += record->NextEntryOffset;
    }
    return true;
}

bool is_dot_or_dot_dot(const Entry& entry) noexcept {
    return (entry.units == 1 && entry.name[0] == L'.') ||
           (entry.units == 2 && entry.name[0] == L'.' && entry.name[1] == L'.');
}

// Opens `name` in the directory open at `root` as itself: a symbolic link,
// junction or mount point is opened, never followed. Shares everything, so
// that nobody who holds the entry is kept from what they do with it.
NTSTATUS open_relative(HANDLE root, const wchar_t* name, std::size_t units, ACCESS_MASK access,
                       HANDLE& opened) noexcept {
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name);
    text.Length = static_cast<USHORT>(units * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, 0, root, nullptr);
    IO_STATUS_BLOCK io{};
    opened = nullptr;
    const NTSTATUS status = ::NtCreateFile(
        &opened, access | SYNCHRONIZE, &attributes, &io, nullptr, 0,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
        FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
        nullptr, 0);
    if (!NT_SUCCESS(status)) opened = nullptr;
    return status;
}

std::uint64_t file_id_of(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// One pass over the tree below a directory.
struct Walk {
    bool change_attributes = false;
    RemovalTrouble& found;
    Level* levels = nullptr;
    std::size_t depth = 0;
    DWORD volume = 0;
    // Directories moved up are named ".deep<serial>"; those from `pending` on
    // are emptied next, as soon as the walk is back at the top.
    unsigned long serial = 0;
    unsigned long pending = 0;
};

// Appends the UTF-8 form of `units` UTF-16 units to `text` (of MOUNT_POINT_TEXT
// bytes, `length` used), cut where it no longer fits.
void append_utf8(char* text, std::size_t& length, bool& cut, const wchar_t* units,
                 std::size_t count) noexcept {
    if (cut || count == 0) return;
    char part[NAME_UNITS * 3];
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, units, static_cast<int>(count), part,
                                            sizeof part, nullptr, nullptr);
    for (int i = 0; i < bytes; ++i) {
        if (length == MOUNT_POINT_TEXT - 1) {
            cut = true;
            break;
        }
        text[length++] = part[i];
    }
    text[length] = '\0';
}

// Keeps the first error met, and where below the top it was met.
void note(Walk& walk, DWORD error, NTSTATUS status, Place place) noexcept {
    RemovalTrouble& found = walk.found;
    if (found.error != 0) return;
    found.error = static_cast<int>(error);
    found.status = static_cast<std::uint32_t>(status);
    std::size_t length = 0;
    bool cut = false;
    const auto add = [&](const wchar_t* units, std::size_t count) {
        if (length > 0 && length < MOUNT_POINT_TEXT - 1) found.error_at[length++] = '\\';
        append_utf8(found.error_at, length, cut, units, count);
    };
    if (place.name != nullptr) {
        for (std::size_t level = 1; level <= walk.depth; ++level)
            add(walk.levels[level].name, walk.levels[level].name_units);
        add(place.name, place.units);
    }
    found.error_at[length] = '\0';
    found.error_at_cut = cut;
}

void note_status(Walk& walk, NTSTATUS status, Place place) noexcept {
    note(walk, ::RtlNtStatusToDosError(status), status, place);
}

void note_error(Walk& walk, DWORD error, Place place) noexcept { note(walk, error, 0, place); }

// Clears the read-only attribute of what is open at `handle`, which must be a
// directory or a file with no other name: a file with several names shares
// its attributes with a name that may lie outside the home.
DWORD clear_read_only(HANDLE handle) noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return ::GetLastError();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return ERROR_ACCESS_DENIED;
    const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!directory && info.nNumberOfLinks != 1) return ERROR_ACCESS_DENIED;
    FILE_BASIC_INFO basic{};  // times of 0 are left as they are
    basic.FileAttributes = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) {
        return ::GetLastError();
    }
    return 0;
}

// Deletes what is open at `handle` (opened with DELETE), never by a name: 0
// or the error. POSIX semantics where the system has them (the name goes at
// once, even while another process holds the file with FILE_SHARE_DELETE, and
// a read-only file goes as it is); else the name goes when the last handle
// closes, and a read-only entry loses that attribute first, with
// `change_attributes` only and only when that changes nothing outside.
DWORD delete_through(HANDLE handle, bool change_attributes) noexcept {
    if (!posix_deletion_missing.load(std::memory_order_relaxed)) {
        FILE_DISPOSITION_INFO_EX ex{FILE_DISPOSITION_FLAG_DELETE |
                                    FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                    FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
        if (::SetFileInformationByHandle(handle, DISPOSITION_INFO_EX, &ex, sizeof ex)) return 0;
        const DWORD error = ::GetLastError();
        if (error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_FUNCTION) {
            posix_deletion_missing.store(true, std::memory_order_relaxed);
        } else if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED) {
            // INVALID_PARAMETER and NOT_SUPPORTED: this file system has no
            // POSIX semantics; the plain disposition below.
            return error;
        }
    }
    FILE_DISPOSITION_INFO plain{TRUE};
    if (::SetFileInformationByHandle(handle, FileDispositionInfo, &plain, sizeof plain)) return 0;
    DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED && change_attributes && clear_read_only(handle) == 0) {
        if (::SetFileInformationByHandle(handle, FileDispositionInfo, &plain, sizeof plain))
            return 0;
        error = ::GetLastError();
    }
    return error;
}

// Moves the directory open at `handle` (with DELETE) up into the top under a
// fresh name, so that it is emptied from there with fewer levels open.
bool move_to_top(Walk& walk, HANDLE handle, Place place) noexcept {
    // The native call: SetFileInformationByHandle may take the name for a
    // path of the current directory's (wine does), the native one takes it
    // relative to RootDirectory. FILE_RENAME_INFO has its layout.
    struct {
        FILE_RENAME_INFO info;
        wchar_t room[32];
    } rename{};
    NTSTATUS status = 0;
    for (int attempt = 0; attempt < MOVE_NAME_ATTEMPTS; ++attempt) {
        const int units = std::swprintf(rename.info.FileName, 32, L".deep%lu", walk.serial++);
        rename.info.ReplaceIfExists = FALSE;
        rename.info.RootDirectory = walk.levels[0].handle;
        rename.info.FileNameLength = static_cast<DWORD>(units) * sizeof(wchar_t);
        IO_STATUS_BLOCK io{};
        status = ::NtSetInformationFile(handle, &io, &rename, sizeof rename, FileRenameInformation);
        if (NT_SUCCESS(status)) return true;
        if (status != NT_OBJECT_NAME_COLLISION) break;
    }
    note_status(walk, status, place);
    return false;
}

// Ends the current level, whose directory has been read to its end, and
// deletes that directory through its handle if everything in it went.
void leave_level(Walk& walk) noexcept {
    Level& level = walk.levels[walk.depth];
    const Place place{level.name, level.name_units};
    --walk.depth;
    Level& parent = walk.levels[walk.depth];
    if (!level.failed) {
        const DWORD error = delete_through(level.handle, walk.change_attributes);
        if (error != 0) {
            note_error(walk, error, place);
            level.failed = true;
        }
    }
    if (level.owns_handle) ::CloseHandle(level.handle);
    level.handle = nullptr;
    level.owns_handle = false;
    if (level.failed) parent.failed = true;
}

// Deals with the entry `entry` of the current level: opened as itself,
// checked to be on the top's volume and to be what the listing showed, then
// deleted through its handle, or, a directory, entered as the next level (or
// moved up to the top when no further level can be opened).
void take_entry(Walk& walk, const Entry& entry) noexcept {
    Level& level = walk.levels[walk.depth];
    const Place place{entry.name, entry.units};
    const bool listed_reparse = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool listed_directory =
        (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !listed_reparse;
    ACCESS_MASK access = DELETE | FILE_READ_ATTRIBUTES;
    if (walk.change_attributes) access |= FILE_WRITE_ATTRIBUTES;
    if (listed_directory) access |= FILE_LIST_DIRECTORY;
    HANDLE handle = nullptr;
    const NTSTATUS opened = open_relative(level.handle, entry.name, entry.units, access, handle);
    if (opened == NT_OBJECT_NAME_NOT_FOUND || opened == NT_DELETE_PENDING) return;
    if (!NT_SUCCESS(opened)) {
        note_status(walk, opened, place);
        level.failed = true;
        return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD refused = 0;
    if (!::GetFileInformationByHandle(handle, &info)) {
        refused = ::GetLastError();
    } else if (info.dwVolumeSerialNumber != walk.volume) {
        // Another volume: a mount point opened as itself still shows the
        // home's; anything else was reached through a link.
        refused = ERROR_NOT_SAME_DEVICE;
    } else if (listed_reparse && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        // The listing shows a link, the handle its target: the system
        // followed it (wine does, for a Unix symbolic link). Not ours.
        refused = ERROR_CANT_RESOLVE_FILENAME;
    } else if (entry.file_id != 0 && entry.file_id != file_id_of(info)) {
        // Replaced since it was listed; the next pass lists it anew.
        refused = ERROR_FILE_INVALID;
    }
    if (refused != 0) {
        ::CloseHandle(handle);
        note_error(walk, refused, place);
        level.failed = true;
        return;
    }
    const bool is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                              (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (!is_directory) {
        // Files, links, junctions and mount points go as entries.
        const DWORD error = delete_through(handle, walk.change_attributes);
        ::CloseHandle(handle);
        if (error != 0) {
            note_error(walk, error, place);
            level.failed = true;
        }
        return;
    }
    if (!listed_directory) {
        // Became a directory since the listing: opened without the right to
        // list it. The next pass sees it as what it is.
        ::CloseHandle(handle);
        note_error(walk, ERROR_FILE_INVALID, place);
        level.failed = true;
        return;
    }
    if (walk.change_attributes && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        clear_read_only(handle);
    }
    if (walk.depth + 1 >= REMOVAL_OPEN_LEVELS) {
        if (!move_to_top(walk, handle, place)) level.failed = true;
        ::CloseHandle(handle);
        return;
    }
    Level& next = walk.levels[++walk.depth];
    next.enter(handle, true);
    next.name_units = entry.units < NAME_UNITS ? entry.units : NAME_UNITS;
    std::memcpy(next.name, entry.name, next.name_units * sizeof(wchar_t));
}

// One pass over the tree below `top`, depth first. True when everything went.
bool empty_pass(HANDLE top, bool change_attributes, RemovalTrouble& found) noexcept {
    const std::unique_ptr<Level[]> levels(new (std::nothrow) Level[REMOVAL_OPEN_LEVELS]);
    Walk walk{change_attributes, found, levels.get()};
    if (!levels) {
        note_error(walk, ERROR_NOT_ENOUGH_MEMORY, {});
        return false;
    }
    BY_HANDLE_FILE_INFORMATION top_info{};
    if (!::GetFileInformationByHandle(top, &top_info)) {
        note_error(walk, ::GetLastError(), {});
        return false;
    }
    walk.volume = top_info.dwVolumeSerialNumber;
    // The top is listed through a handle of its own, opened for this pass:
    // a listing restarted on a handle may show the directory as it was when
    // the handle first read it (wine's does), without what an earlier pass
    // moved up.
    HANDLE own = nullptr;
    if (NT_SUCCESS(open_relative(top, L"", 0, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, own))) {
        levels[0].enter(own, true);
    } else {
        levels[0].enter(top, false);
    }
    wchar_t pending_name[32];
    for (;;) {
        Level& level = levels[walk.depth];
        Entry entry;
        if (walk.depth == 0 && walk.pending < walk.serial) {
            const int units = std::swprintf(pending_name, 32, L".deep%lu", walk.pending++);
            entry.name = pending_name;
            entry.units = static_cast<std::size_t>(units);
            entry.attributes = FILE_ATTRIBUTE_DIRECTORY;
        } else {
            DWORD error = 0;
            if (!next_entry(level, entry, error)) {
                if (error != 0) {
                    note_error(walk, error, {});
                    level.failed = true;
                }
                if (walk.depth == 0) break;
                leave_level(walk);
                continue;
            }
            if (is_dot_or_dot_dot(entry)) continue;
        }
        take_entry(walk, entry);
    }
    if (levels[0].owns_handle) ::CloseHandle(levels[0].handle);
    return !levels[0].failed;
}

// Both passes; what is reported is what the last pass met.
bool empty_in_two_passes(HANDLE dir, RemovalTrouble& found, const RemovalSeam* seam) noexcept {
    if (empty_pass(dir, false, found)) return true;
    found = RemovalTrouble{};
    if (seam != nullptr && seam->between_passes != nullptr) seam->between_passes(seam->context);
    return empty_pass(dir, true, found);
}

void note_not_empty(RemovalTrouble& found) noexcept {
    if (found.error == 0) found.error = ERROR_DIR_NOT_EMPTY;
}

}  // namespace

RemovalResult empty_directory(HANDLE dir) noexcept {
    RemovalResult result;
    result.gone = empty_in_two_passes(dir, result.trouble, nullptr);
    if (!result.gone) note_not_empty(result.trouble);
    return result;
}

RemovalResult remove_home_at(HANDLE, const char*, HANDLE home, const RemovalSeam* seam) noexcept {
    RemovalResult result;
    RemovalTrouble& found = result.trouble;
    if (!empty_in_two_passes(home, found, seam)) {
        note_not_empty(found);
        return result;
    }
    if (const DWORD error = delete_through(home, true); error != 0) {
        found.error = static_cast<int>(error);
        return result;
    }
    return RemovalResult{true, {}};
}

std::string describe_removal_error(const RemovalTrouble& trouble) {
    std::string text =
        describe_error(trouble.error == 0 ? static_cast<int>(ERROR_DIR_NOT_EMPTY) : trouble.error);
    if (trouble.status != 0) {
        char status[32];
        std::snprintf(status, sizeof status, " (NTSTATUS 0x%08lX)",
                      static_cast<unsigned long>(trouble.status));
        text += status;
    }
    return text;
}

void report_home_left(const std::string& path, const RemovalTrouble& trouble) noexcept {
    try {
        const std::string line = home_left_message(path, trouble);
        const HANDLE error_stream = ::GetStdHandle(STD_ERROR_HANDLE);
        std::size_t written = 0;
        while (written < line.size()) {
            DWORD count = 0;
            if (!::WriteFile(error_stream, line.data() + written,
                             static_cast<DWORD>(line.size() - written), &count, nullptr) ||
                count == 0) {
                return;
            }
            written += count;
        }
    } catch (...) {
        // Out of memory: nothing more can be said.
    }
}

}  // namespace primer
