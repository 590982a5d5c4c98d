/*
 * Owns a Windows HANDLE, null meaning none. The constructor turns INVALID_HANDLE_VALUE into null,
 * so the other members compare with null alone.
 */
#include "native_handle.hpp"

#include <windows.h>

#include <utility>

namespace primer {
namespace {

// Calls answer INVALID_HANDLE_VALUE or null for no handle; kept as null.
NativeHandle normal(NativeHandle handle) noexcept {
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

UniqueFd::UniqueFd() noexcept : fd_(nullptr) {}

UniqueFd::UniqueFd(NativeHandle fd) noexcept : fd_(normal(fd)) {}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, nullptr)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // reset() comes first to close the handle held so far; on a self-move that would be the very
    // one to keep.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, nullptr);
    }
    return *this;
}

bool UniqueFd::is_open() const noexcept { return fd_ != nullptr; }

void UniqueFd::reset() noexcept {
    if (fd_ != nullptr) ::CloseHandle(fd_);
    fd_ = nullptr;
}

NativeHandle UniqueFd::release() noexcept { return std::exchange(fd_, nullptr); }

int UniqueFd::close() noexcept {
    // An empty owner closes successfully, without a call to CloseHandle.
    const bool closed = fd_ == nullptr || ::CloseHandle(fd_) != 0;
    fd_ = nullptr;
    // CloseHandle answers nonzero for success, turned here into the 0 or -1 of the POSIX close.
    return closed ? 0 : -1;
}

}  // namespace primer
