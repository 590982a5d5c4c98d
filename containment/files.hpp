// Files and directories as the transcripts reach them: a directory walked one
// component at a time from descriptors, new files and directories made
// relative to one, and a directory tree listed without following a link.
// Everything here is reached through a descriptor the caller holds, so a path
// changed meanwhile (by a hook) cannot redirect it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "containment.hpp"
#include "native_handle.hpp"
#include "system.hpp"

namespace primer {

// Why a directory walk stopped short.
struct WalkFailure {
    enum class Kind {
        CannotOpen,    // `error` says why
        CannotCreate,  // the last component was missing and could not be made
        ForeignLink,   // a link another user owns in a world-writable sticky directory
    };
    Kind kind = Kind::CannotOpen;
    int error = 0;
    // ForeignLink only: the link and its directory as walked so far, and the
    // link's owner.
    std::filesystem::path link;
    std::filesystem::path sticky_directory;
    unsigned owner = 0;
};

struct WalkedDirectory {
    UniqueFd directory;  // open for search (system.hpp) when the walk arrived
    WalkFailure failure;
};

// `path` (not empty), reached one component at a time: a link is followed by
// the walk itself, and never one the kernel's protected-symlink rule would
// refuse (a link in a world-writable sticky directory owned neither by this
// process's user nor by the directory's), since that rule is off on some
// systems. The last component is made (mode 0700) when missing; its parents
// never are. Each directory is opened for search only: on Linux O_PATH opens
// nothing itself, so no FIFO or device can block; elsewhere O_NONBLOCK does
// the same, and a directory the user may search but not read stops the walk.
WalkedDirectory walk_to_directory(std::string_view path);

// Makes the directory `name` in the directory open at `dir_fd`; 0 or the errno.
int make_directory_at(NativeHandle dir_fd, const std::string& name, unsigned mode) noexcept;

// The directory `name` in the directory open at `dir_fd`, opened for reading;
// a link at `name` is not followed, nor does a FIFO there block.
SysResult<UniqueFd> open_directory_at(NativeHandle dir_fd, const std::string& name) noexcept;

// `path` opened for reading as a directory, a link at its end not followed.
SysResult<UniqueFd> open_directory_for_reading(const std::filesystem::path& path) noexcept;

// A new file `name` (mode `mode`) in the directory open at `dir_fd`, for
// writing; fails when anything already has that name.
SysResult<UniqueFd> create_new_file_at(NativeHandle dir_fd, const std::string& name,
                                       unsigned mode) noexcept;

// Writes all of `text` to `fd`; 0, or the errno of the first failed write.
int write_all(NativeHandle fd, std::string_view text) noexcept;

// The names in the directory open at `dir_fd` ("." and ".." left out),
// sorted, read through a description of their own, so that the reading
// position of `dir_fd` does not move.
SysResult<std::vector<std::string>> sorted_entry_names(NativeHandle dir_fd);

// What the entry `name` in the directory open at `dir_fd` is, a link not
// followed.
struct EntryInfo {
    FileType type = FileType::Unknown;
    std::uint64_t size = 0;
    std::optional<std::string> link_target;  // a link's, when it could be read
};
SysResult<EntryInfo> entry_info_at(NativeHandle dir_fd, const std::string& name);

// Whether `path` names a regular file this process may execute.
bool is_executable_file(const std::filesystem::path& path) noexcept;

// Where a start that searches PATH finds `program` (a name without a
// directory part), as a path relative to `working_directory` or absolute;
// nothing when it is not there.
std::optional<std::filesystem::path> search_path_for(
    const std::string& program, const std::filesystem::path& working_directory);

// This process's id.
long own_process_id() noexcept;

}  // namespace primer
