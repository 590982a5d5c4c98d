// Property: vesk's streaming payload reader agrees with the JSON reader's
// whole-document parse on every input. It accepts exactly the JSON objects
// that hold no NUL byte, it finds a subagent exactly when the object has a
// top-level `agent_id`, and what it rejects comes with a one-line reason.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "payload.hpp"
#include "skip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader takes a descriptor, as vesk gives it standard input.
    static const int fd = ::memfd_create("payload", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();

    std::optional<vesk::Payload> payload;
    std::string reason;
    try {
        payload = vesk::read_payload(fd);
    } catch (const vesk::Skip& skip) {
        reason = skip.reason;
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    const bool valid = text.find('\0') == std::string_view::npos && document.is_object();
    if (payload.has_value() != valid) std::abort();
    if (payload && payload->names_a_subagent != document.contains("agent_id")) std::abort();
    if (!payload && (reason.empty() || reason.find('\n') != std::string::npos || reason.size() > 200)) std::abort();
    return 0;
}
