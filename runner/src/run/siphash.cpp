/*
 * Computes a keyed 64-bit SipHash-1-3 value from bytes fed in piecemeal. Every write goes through
 * the single-byte one, which packs bytes into a word and compresses it when eight have arrived.
 * How the input is split into calls therefore does not affect the result.
 */
#include "run/siphash.hpp"

#include <bit>

namespace testrun {
namespace {

// A working copy of the four state words; the caller stores them back if the change is to last.
struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void compress(std::uint64_t word) {
        v3 ^= word;
        round();  // one compression round
        v0 ^= word;
    }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t key0, std::uint64_t key1)
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write_u8(std::uint8_t value) {
    // The first byte takes the lowest bits: 0x01 then 0x02 gives a tail of 0x0201.
    tail_ |= static_cast<std::uint64_t>(value) << (8 * tail_size_);
    ++tail_size_;
    ++length_;
    if (tail_size_ == 8) {
        State state{v0_, v1_, v2_, v3_};
        state.compress(tail_);
        v0_ = state.v0;
        v1_ = state.v1;
        v2_ = state.v2;
        v3_ = state.v3;
        tail_ = 0;
        tail_size_ = 0;
    }
}

void SipHasher13::write(std::string_view bytes) {
    for (const char c : bytes) write_u8(static_cast<std::uint8_t>(c));
}

void SipHasher13::write_u64(std::uint64_t value) {
    // Sends the low byte first, so the hash does not depend on the machine's byte order.
    for (int i = 0; i < 8; ++i) write_u8(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t SipHasher13::finish() const {
    State state{v0_, v1_, v2_, v3_};
    // The tail holds at most seven bytes here, leaving the top byte free for the length modulo
    // 256.
    state.compress(((length_ & 0xff) << 56) | tail_);
    state.v2 ^= 0xff;
    state.round();
    state.round();
    state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace testrun
