/*
 * Turns an errno value into one line of text and carries it in an exception. An OutputError is
 * built from the number alone: its constructor calls describe_os_error, which joins the number, a
 * fixed word from error_kind and the platform's own message. Nothing here reads errno itself, so
 * the caller must save the value before another call changes it.
 */
#include "testrun/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "system/platform.hpp"
#include "testrun/failure.hpp"  // debug_quote

namespace testrun {
namespace {

// The broad class of an errno value, so a reader of a failure sees at a glance
// what went wrong without knowing the numbers.
std::string_view error_kind(int error_number) {
    // Each result views a string literal, so it stays valid after the return.
    switch (error_number) {
        case ENOENT: return "NotFound";
        // Both share one word; the code printed beside it still tells them apart.
        case EPERM:
        case EACCES: return "PermissionDenied";
        case EEXIST: return "AlreadyExists";
        case EPIPE: return "BrokenPipe";
        // A second label for EWOULDBLOCK would be a duplicate case there and not compile.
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
#ifdef EDQUOT  // not in the C library on Windows
        case EDQUOT: return "FilesystemQuotaExceeded";
#endif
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
#ifdef ESTALE  // not in the C library on Windows
        case ESTALE: return "StaleNetworkFileHandle";
#endif
        // Also takes 0 and negative numbers, so no input fails.
        default: return "Uncategorized";
    }
}

}  // namespace

// On Linux, ENOENT is 2, so the text begins "Os { code: 2, kind: NotFound, message: ".
std::string describe_os_error(int error_number) {
    const std::string message = platform::error_message(error_number);
    std::string text = "Os { code: ";
    text += std::to_string(error_number);
    text += ", kind: ";
    text += error_kind(error_number);
    text += ", message: ";
    text += debug_quote(message);
    text += " }";
    return text;
}

// The base is built before error_number_ is set, so the text must come from the parameter, not the
// member.
OutputError::OutputError(int error_number)
    : std::runtime_error(describe_os_error(error_number)), error_number_(error_number) {}

}  // namespace testrun
