// The bytes every soak channel carries: a pattern derived from the channel, the direction
// and the offset, so that a byte lost, doubled or moved anywhere in the stream is seen.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace soakws {

inline uint64_t mix64(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The seed of one direction of one channel: agent to application (dir 0) or back (dir 1).
inline uint64_t pattern_seed(uint32_t app, int dir)
{
    return mix64(static_cast<uint64_t>(app) << 1 | static_cast<uint64_t>(dir));
}

// Byte k of the stream is byte k % 8 of a hash of the seed and k / 8.
inline uint64_t pattern_word(uint64_t seed, uint64_t word)
{
    return mix64(seed ^ (word * 0xd6e8feb86659fd93ull));
}

inline void pattern_fill(uint64_t seed, uint64_t offset, uint8_t *out, size_t n)
{
    for (size_t i = 0; i < n;) {
        uint64_t k = offset + i;
        uint64_t w = pattern_word(seed, k >> 3);
        for (unsigned b = static_cast<unsigned>(k & 7); b < 8 && i < n; ++b, ++i)
            out[i] = static_cast<uint8_t>(w >> (8 * b));
    }
}

// The index of the first byte of data that is not the pattern at offset, or n.
inline size_t pattern_check(uint64_t seed, uint64_t offset, const uint8_t *data, size_t n)
{
    for (size_t i = 0; i < n;) {
        uint64_t k = offset + i;
        uint64_t w = pattern_word(seed, k >> 3);
        for (unsigned b = static_cast<unsigned>(k & 7); b < 8 && i < n; ++b, ++i) {
            if (data[i] != static_cast<uint8_t>(w >> (8 * b)))
                return i;
        }
    }
    return n;
}

} // namespace soakws
