// What the suite and its cleanup helper say to each other on Windows
// (reaper.hpp tells why there is a helper; on Windows it only keeps homes,
// since each hook's Job Object ends what the hook started when the suite
// dies). They share a message-mode named pipe: one request a message, one
// reply a message, each read whole or not at all, as a SOCK_SEQPACKET socket
// keeps them on Linux. A home travels as a handle the suite has duplicated
// into the helper (DuplicateHandle), the request carrying its value. The
// suite's side is reaper_client_windows.cpp, the helper's
// reaper_service_windows.cpp. Windows only.
#pragma once

#include <cstdint>

#include "native_handle.hpp"

namespace primer::reaper::protocol {

// The private argument that starts the suite's executable as the helper,
// followed by the value of the helper's end of the pipe (decimal).
inline constexpr wchar_t HELPER_ARGUMENT[] = L"--primer-home-keeper";

enum class Kind : std::uint32_t {
    HoldHome = 1,  // `handle` is a home's directory, duplicated into the helper
    ForgetHome,    // the suite has removed the home (or left it, having said so)
};

struct Request {
    Kind kind;
    std::uint32_t reserved;
    std::uint64_t ticket;
    std::uint64_t handle;  // HoldHome: the home's handle in the helper
};

struct Reply {
    std::uint64_t ticket;
    std::uint32_t error;  // 0, or a GetLastError code
    std::uint32_t reserved;
};

// The helper: serves the suite's requests on `pipe` until the suite's end
// closes, then removes every home it still holds and ends the process.
[[noreturn]] void serve_as_helper(NativeHandle pipe) noexcept;

}  // namespace primer::reaper::protocol
