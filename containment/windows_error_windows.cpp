/*
 * Turns a Win32 error code into one line holding the number, its kind and the system's message.
 * describe_windows_error joins what error_kind and system_message find and has debug_quote quote
 * the message. A code unknown to both still gives a complete line, with the kind Uncategorized and
 * a message made from the number.
 */
#include "windows_error.hpp"

#include <windows.h>

#include <string_view>

#include "testrun/failure.hpp"

namespace primer {
namespace {

// The broad class of a Win32 error code, named as the kinds of errno values
// are, so that a failure reads the same on either system.
std::string_view error_kind(unsigned long code) {
    // A file in use by another process is ResourceBusy here, apart from the PermissionDenied of a
    // refused access. The error_kind in system_windows.cpp is a separate table that groups some
    // codes differently, so a change to this one does not reach it.
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return "NotFound";
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD: return "PermissionDenied";
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return "AlreadyExists";
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return "BrokenPipe";
        case ERROR_INVALID_PARAMETER: return "InvalidInput";
        case ERROR_DIRECTORY: return "NotADirectory";
        case ERROR_DIR_NOT_EMPTY: return "DirectoryNotEmpty";
        case ERROR_WRITE_PROTECT: return "ReadOnlyFilesystem";
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_INVALID_NAME: return "InvalidFilename";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return "StorageFull";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_BUSY: return "ResourceBusy";
        case ERROR_NOT_SAME_DEVICE: return "CrossesDevices";
        case ERROR_TOO_MANY_LINKS: return "TooManyLinks";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return "OutOfMemory";
        case ERROR_CALL_NOT_IMPLEMENTED:
        case ERROR_NOT_SUPPORTED: return "Unsupported";
        case ERROR_TIMEOUT:
        case WAIT_TIMEOUT: return "TimedOut";
        default: return "Uncategorized";
    }
}

// The system's message for `code` in UTF-8, without its closing line break.
std::string system_message(unsigned long code) {
    wchar_t* text = nullptr;
    // FORMAT_MESSAGE_IGNORE_INSERTS leaves marks such as %1 in the text as they are, since no
    // arguments are passed to fill them.
    const DWORD units = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (units > 0 && text != nullptr) {
        const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr,
                                                0, nullptr, nullptr);
        // A failed conversion answers 0 and leaves the message empty, for the fallback below to
        // replace.
        message.resize(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
        if (bytes > 0) {
            ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), message.data(), bytes,
                                  nullptr, nullptr);
        }
    }
    // `message` is a copy by now, so the system's buffer can go before the trimming.
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    // Tested after the trimming, so a message of nothing but line ends also counts as none: code
    // 999999 without a text gives "Unknown error 999999".
    if (message.empty()) message = "Unknown error " + std::to_string(code);
    return message;
}

}  // namespace

std::string describe_windows_error(unsigned long code) {
    std::string text = "Os { code: ";
    text += std::to_string(code);
    text += ", kind: ";
    text += error_kind(code);
    text += ", message: ";
    text += testrun::debug_quote(system_message(code));
    text += " }";
    return text;
}

}  // namespace primer
