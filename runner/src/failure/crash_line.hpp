// The one line a crashing thread writes ("error: thread 'NAME' (TID) crashed
// with ..."), put together in a fixed buffer without allocating or locking:
// it is written from a signal handler or an exception filter, where the heap
// may be the thing that broke.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "system/platform.hpp"

namespace testrun::detail {

// Room for a thread name in a crash line, in bytes.
inline constexpr std::size_t CRASH_NAME_CAPACITY = 256;

// Appends to a fixed buffer; what does not fit is dropped.
class CrashLine {
public:
    void add(std::string_view text) {
        const std::size_t room = std::min(text.size(), data_.size() - size_);
        std::memcpy(data_.data() + size_, text.data(), room);
        size_ += room;
    }
    void add_number(std::uint64_t value) {
        std::array<char, 20> digits;
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) add(std::string_view(&digits[--count], 1));
    }
    // "0x" and eight upper-case hexadecimal digits, as Windows writes its codes.
    void add_hex32(std::uint32_t value) {
        constexpr std::string_view DIGITS = "0123456789ABCDEF";
        add("0x");
        for (int shift = 28; shift >= 0; shift -= 4) add(DIGITS.substr((value >> shift) & 0xF, 1));
    }
    std::string_view text() const { return std::string_view(data_.data(), size_); }
    void write_to(int fd) const {
        std::size_t done = 0;
        while (done < size_) {
            const std::ptrdiff_t written =
                platform::write_some(fd, data_.data() + done, size_ - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            done += static_cast<std::size_t>(written);
        }
    }

private:
    std::array<char, CRASH_NAME_CAPACITY + 256> data_;
    std::size_t size_ = 0;
};

// How much of `name` a crash line keeps: all of it when it fits, else cut at
// a character boundary.
inline std::size_t crash_name_size(std::string_view name) {
    if (name.size() <= CRASH_NAME_CAPACITY) return name.size();
    std::size_t cut = CRASH_NAME_CAPACITY;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace testrun::detail
