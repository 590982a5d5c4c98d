#include "testrun/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "testrun/failure.hpp"  // debug_quote

namespace testrun {
namespace {

// The broad class of an errno value, so a reader of a failure sees at a glance
// what went wrong without knowing the numbers.
std::string_view error_kind(int error_number) {
    switch (error_number) {
        case ENOENT: return "NotFound";
        case EPERM:
        case EACCES: return "PermissionDenied";
        case EEXIST: return "AlreadyExists";
        case EPIPE: return "BrokenPipe";
        case EAGAIN: return "WouldBlock";  // EWOULDBLOCK is the same value on Linux
        case EINVAL: return "InvalidInput";
        case EINTR: return "Interrupted";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        case ELOOP: return "FilesystemLoop";
        case ENAMETOOLONG: return "InvalidFilename";
        case ENOSPC: return "StorageFull";
        case EDQUOT: return "FilesystemQuotaExceeded";
        case EFBIG: return "FileTooLarge";
        case EBUSY: return "ResourceBusy";
        case ETXTBSY: return "ExecutableFileBusy";
        case EXDEV: return "CrossesDevices";
        case EMLINK: return "TooManyLinks";
        case ESPIPE: return "NotSeekable";
        case ENOMEM: return "OutOfMemory";
        case ENOSYS: return "Unsupported";
        case E2BIG: return "ArgumentListTooLong";
        case ETIMEDOUT: return "TimedOut";
        case EDEADLK: return "Deadlock";
        case EINPROGRESS: return "InProgress";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case ENETDOWN: return "NetworkDown";
        case ENETUNREACH: return "NetworkUnreachable";
        case EHOSTUNREACH: return "HostUnreachable";
        case ESTALE: return "StaleNetworkFileHandle";
        default: return "Uncategorized";
    }
}

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer);
// overloading on the result takes whichever the C library declares.
[[maybe_unused]] const char* error_text(const char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* error_text(int, const char* buffer) { return buffer; }

}  // namespace

std::string describe_os_error(int error_number) {
    char buffer[256] = {};
    const char* message = error_text(::strerror_r(error_number, buffer, sizeof buffer), buffer);
    std::string text = "Os { code: ";
    text += std::to_string(error_number);
    text += ", kind: ";
    text += error_kind(error_number);
    text += ", message: ";
    text += debug_quote(message);
    text += " }";
    return text;
}

OutputError::OutputError(int error_number)
    : std::runtime_error(describe_os_error(error_number)), error_number_(error_number) {}

}  // namespace testrun
