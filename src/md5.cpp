#include "md5.h"

#include <array>
#include <cstdint>

namespace md5 {
namespace {
// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr std::array<std::uint32_t, 64> SHIFTS = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

constexpr std::array<std::uint32_t, 64> SINES = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr std::size_t BLOCK_SIZE = 64;

std::uint32_t rotate_left(std::uint32_t value, std::uint32_t count) {
    return (value << count) | (value >> (32 - count));
}

void process_block(std::array<std::uint32_t, 4>& state, const unsigned char* block) {
    std::array<std::uint32_t, 16> words{};
    for (std::size_t index = 0; index < 16; ++index)
        words[index] = static_cast<std::uint32_t>(block[index * 4]) |
                       static_cast<std::uint32_t>(block[index * 4 + 1]) << 8 |
                       static_cast<std::uint32_t>(block[index * 4 + 2]) << 16 |
                       static_cast<std::uint32_t>(block[index * 4 + 3]) << 24;

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (std::size_t round = 0; round < 64; ++round) {
        std::uint32_t mixed;
        std::size_t word;
        if (round < 16) {
            mixed = (b & c) | (~b & d);
            word = round;
        } else if (round < 32) {
            mixed = (d & b) | (~d & c);
            word = (5 * round + 1) % 16;
        } else if (round < 48) {
            mixed = b ^ c ^ d;
            word = (3 * round + 5) % 16;
        } else {
            mixed = c ^ (b | ~d);
            word = (7 * round) % 16;
        }
        const std::uint32_t next_d = d;
        d = c;
        c = b;
        b = b + rotate_left(a + mixed + SINES[round] + words[word], SHIFTS[round]);
        a = next_d;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}
}  // namespace

std::string hex_digest(std::string_view bytes) {
    std::array<std::uint32_t, 4> state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t pos = 0;
    for (; pos + BLOCK_SIZE <= bytes.size(); pos += BLOCK_SIZE) process_block(state, data + pos);

    // The tail: the remaining bytes, a 0x80 byte, zeros, and the bit length in the last
    // eight bytes; one or two blocks.
    std::array<unsigned char, 2 * BLOCK_SIZE> tail{};
    const std::size_t rest = bytes.size() - pos;
    for (std::size_t index = 0; index < rest; ++index) tail[index] = data[pos + index];
    tail[rest] = 0x80;
    const std::size_t tail_size = rest + 1 + 8 <= BLOCK_SIZE ? BLOCK_SIZE : 2 * BLOCK_SIZE;
    const std::uint64_t bit_length = static_cast<std::uint64_t>(bytes.size()) * 8;
    for (std::size_t index = 0; index < 8; ++index)
        tail[tail_size - 8 + index] = static_cast<unsigned char>(bit_length >> (8 * index));
    for (std::size_t offset = 0; offset < tail_size; offset += BLOCK_SIZE)
        process_block(state, tail.data() + offset);

    constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
    std::string digest;
    digest.reserve(32);
    for (const std::uint32_t word : state) {
        for (std::size_t index = 0; index < 4; ++index) {
            const auto byte = static_cast<unsigned char>(word >> (8 * index));
            digest.push_back(HEX_DIGITS[byte >> 4]);
            digest.push_back(HEX_DIGITS[byte & 0x0F]);
        }
    }
    return digest;
}
}  // namespace md5
