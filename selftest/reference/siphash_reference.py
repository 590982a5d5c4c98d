#!/usr/bin/env python3
"""Reference values for siphash_test.cpp, computed apart from the C++ code.

SipHash is written here straight from its published description (SipRound,
c compression rounds per 8-byte word, d finalisation rounds). The same code
with c=2, d=4 is first checked against the widely published SipHash-2-4
value for key 00..0f and the empty message; then c=1, d=3 gives the
SipHash-1-3 vectors and the shuffle orders the test compares against.

Run: python3 selftest/reference/siphash_reference.py
"""
import struct

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def sipround(v):
    v0, v1, v2, v3 = v
    v0 = (v0 + v1) & MASK; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
    v2 = (v2 + v3) & MASK; v3 = rotl(v3, 16); v3 ^= v2
    v0 = (v0 + v3) & MASK; v3 = rotl(v3, 21); v3 ^= v0
    v2 = (v2 + v1) & MASK; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
    return [v0, v1, v2, v3]


def siphash(key, msg, c, d):
    k0, k1 = struct.unpack('<QQ', key)
    v = [k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d,
         k0 ^ 0x6c7967656e657261, k1 ^ 0x7465646279746573]
    full = len(msg) // 8 * 8
    words = [struct.unpack('<Q', msg[i:i + 8])[0] for i in range(0, full, 8)]
    last = (len(msg) & 0xff) << 56
    for i, byte in enumerate(msg[full:]):
        last |= byte << (8 * i)
    words.append(last)
    for m in words:
        v[3] ^= m
        for _ in range(c):
            v = sipround(v)
        v[0] ^= m
    v[2] ^= 0xff
    for _ in range(d):
        v = sipround(v)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


KEY = bytes(range(16))
assert siphash(KEY, b'', 2, 4) == 0x726fdb47dd0e0e31  # published SipHash-2-4 vector 0


def sip13_zero(msg):
    return siphash(bytes(16), msg, 1, 3)


def u64(x):
    return struct.pack('<Q', x & MASK)


def shuffled(names, seed):
    data = u64(len(names))
    for name in names:
        data += u64(2) + name.encode() + b'\xff' + u64(0)
    h = sip13_zero(data)
    order = list(range(len(names)))
    state = seed
    n = len(names)
    for i in range(n):
        state = sip13_zero(u64(state) + u64(h))
        j = i + state % (n - i)
        order[i], order[j] = order[j], order[i]
    return order


if __name__ == '__main__':
    print('// SipHash-1-3, key 00..0f, messages 00, 00 01, ... (length 0..15)')
    for n in range(16):
        print('    0x%016xULL,' % siphash(KEY, bytes(range(n)), 1, 3))
    print('// zero keys')
    print('    empty: 0x%016xULL' % sip13_zero(b''))
    seven = ['alpha_one', 'bravo_two', 'charlie_three', 'delta_four',
             'echo_five', 'foxtrot_six', 'golf_seven']
    cases = [(seven, 0), (seven, 1), (seven, 42), (seven, MASK),
             (seven[:3], 42), (['a', 'b'], 7), (['only'], 5), ([], 9)]
    for names, seed in cases:
        print('// %r seed %d -> %r' % (names, seed, shuffled(names, seed)))
