// SipHash-1-3 (one compression round, three finalisation rounds), the hash
// the reproducible shuffle is defined with. Written here because the shuffle
// order must match bit for bit and no library we use offers this variant.
#pragma once

#include <cstdint>
#include <string_view>

namespace testrun {

class SipHasher13 {
public:
    explicit SipHasher13(std::uint64_t key0 = 0, std::uint64_t key1 = 0);

    void write(std::string_view bytes);
    void write_u8(std::uint8_t value);
    // As 8 little-endian bytes.
    void write_u64(std::uint64_t value);
    // The hash of everything written so far; the hasher may be written on.
    std::uint64_t finish() const;

private:
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;     // pending bytes, little-endian
    std::size_t tail_size_ = 0;  // 0..7
    std::uint64_t length_ = 0;   // total bytes written
};

}  // namespace testrun
