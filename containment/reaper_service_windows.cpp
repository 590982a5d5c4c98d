// The helper's side on Windows: what runs in the process the suite starts
// from its own executable with the private argument (reaper.hpp,
// reaper_protocol_windows.hpp).
#include <windows.h>

#include <cstdint>
#include <map>
#include <new>
#include <utility>

#include "home_removal.hpp"
#include "native_handle.hpp"
#include "reaper_protocol_windows.hpp"

namespace primer::reaper::protocol {
namespace {

// How long the helper tries to remove what the suite left, and how often.
constexpr ULONGLONG REMOVAL_PATIENCE_MS = 5000;
constexpr DWORD REMOVAL_RETRY_MS = 50;

// Whether `handle` is open here on a directory: the suite names handles by
// value, and a value that named something else (the pipe, say) must not be
// kept, and later closed, as a home.
bool is_directory_handle(HANDLE handle) noexcept {
    if (::GetFileType(handle) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileInformationByHandle(handle, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void answer(HANDLE pipe, const Request& request, DWORD error) noexcept {
    const Reply reply{request.ticket, error, 0};
    DWORD written = 0;
    // A suite that has gone learns nothing; the broken pipe comes next.
    ::WriteFile(pipe, &reply, sizeof reply, &written, nullptr);
}

}  // namespace

[[noreturn]] void serve_as_helper(NativeHandle pipe) noexcept {
    // Nobody watches it: a failure of its own ends it at once, never waits
    // in an error dialog while the homes are left.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // The homes held, by ticket. Kept through their handles only: the helper
    // never learns a home's path.
    std::map<std::uint64_t, UniqueFd> homes;
    for (;;) {
        Request request{};
        DWORD got = 0;
        if (!::ReadFile(pipe, &request, sizeof request, &got, nullptr)) {
            if (::GetLastError() != ERROR_MORE_DATA) break;  // the suite has gone
            // Longer than any request: the rest of the message is read and
            // dropped, and the request refused.
            char rest[64];
            while (!::ReadFile(pipe, rest, sizeof rest, &got, nullptr) &&
                   ::GetLastError() == ERROR_MORE_DATA) {
            }
            answer(pipe, request, ERROR_INVALID_DATA);
            continue;
        }
        if (got != sizeof request) {
            answer(pipe, request, ERROR_INVALID_DATA);
            continue;
        }
        const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(request.handle));
        switch (request.kind) {
            case Kind::HoldHome: {
                if (handle == pipe || !is_directory_handle(handle)) {
                    answer(pipe, request, ERROR_INVALID_HANDLE);
                    break;
                }
                try {
                    homes.insert_or_assign(request.ticket, UniqueFd(handle));
                } catch (const std::bad_alloc&) {
                    // Not kept (closed again): the suite gives the helper up.
                    answer(pipe, request, ERROR_NOT_ENOUGH_MEMORY);
                    break;
                }
                answer(pipe, request, 0);
                break;
            }
            case Kind::ForgetHome:
                // Closed, so that a home the suite deleted without POSIX
                // semantics loses its name now, with the suite's last handle.
                homes.erase(request.ticket);
                answer(pipe, request, 0);
                break;
            default: answer(pipe, request, ERROR_INVALID_FUNCTION); break;
        }
    }
    // The suite has gone, however it ended: what it did not remove goes now.
    // Its end closed the hooks' jobs, which ends their processes, but not at
    // once: a file a hook still holds open keeps its name (or refuses to go)
    // until the hook has ended, so a home that does not go is tried again
    // for a while.
    const ULONGLONG give_up = ::GetTickCount64() + REMOVAL_PATIENCE_MS;
    for (;;) {
        for (auto it = homes.begin(); it != homes.end();) {
            if (remove_home_at(nullptr, "", it->second.get()).gone) {
                it = homes.erase(it);
            } else {
                ++it;
            }
        }
        if (homes.empty() || ::GetTickCount64() >= give_up) break;
        ::Sleep(REMOVAL_RETRY_MS);
    }
    ::ExitProcess(0);
}

}  // namespace primer::reaper::protocol
