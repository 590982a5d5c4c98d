/*
 * Owns a POSIX descriptor, -1 meaning none. Moving from an owner, release and close leave -1
 * behind, so the destructor does not close the same descriptor again.
 */
#include "native_handle.hpp"

#include <unistd.h>

#include <utility>

namespace primer {

UniqueFd::UniqueFd() noexcept : fd_(-1) {}

UniqueFd::UniqueFd(int fd) noexcept : fd_(fd) {}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool UniqueFd::is_open() const noexcept { return fd_ >= 0; }

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

int UniqueFd::close() noexcept {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    // Cleared even when close failed, since the number may soon belong to another file.
    fd_ = -1;
    return result;
}

}  // namespace primer
