#include "base64.h"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace base64 {
namespace {
constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PAD = '=';
constexpr int NOT_IN_ALPHABET = -1;

constexpr std::array<int, 256> make_decode_table() {
    std::array<int, 256> table{};
    for (auto& value : table) value = NOT_IN_ALPHABET;
    for (std::size_t index = 0; index < ALPHABET.size(); ++index)
        table[static_cast<unsigned char>(ALPHABET[index])] = static_cast<int>(index);
    return table;
}
constexpr std::array<int, 256> DECODE_TABLE = make_decode_table();
}  // namespace

std::string encode(std::string_view bytes) {
    std::string text;
    append_encoded(text, bytes);
    return text;
}

void append_encoded(std::string& out, std::string_view bytes) {
    const std::size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4, PAD);
    const auto byte = [bytes](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
    };
    char* text = out.data() + start;
    std::size_t pos = 0;
    for (; pos + 3 <= bytes.size(); pos += 3) {
        const std::uint32_t group = byte(pos) << 16 | byte(pos + 1) << 8 | byte(pos + 2);
        *text++ = ALPHABET[(group >> 18) & 0x3F];
        *text++ = ALPHABET[(group >> 12) & 0x3F];
        *text++ = ALPHABET[(group >> 6) & 0x3F];
        *text++ = ALPHABET[group & 0x3F];
    }
    // A last group of one or two bytes keeps the padding the text was filled with.
    const std::size_t rest = bytes.size() - pos;
    if (rest > 0) {
        const std::uint32_t group = byte(pos) << 16 | (rest == 2 ? byte(pos + 1) << 8 : 0);
        *text++ = ALPHABET[(group >> 18) & 0x3F];
        *text++ = ALPHABET[(group >> 12) & 0x3F];
        if (rest == 2) *text = ALPHABET[(group >> 6) & 0x3F];
    }
}

std::string decode_tolerant(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t group = 0;     // the data characters of the current group, 6 bits each
    std::size_t group_size = 0;  // how many data characters the group holds (0..3)
    std::size_t pads = 0;        // "=" counted towards completing the group

    for (const char character : text) {
        if (character == PAD) {
            // An "=" can only complete a group of two or three data characters; in a group
            // of none or one it is skipped.
            if (group_size < 2) continue;
            ++pads;
            if (group_size + pads < 4) continue;
            // This "=" completes the group: emit its bytes and ignore everything after it.
            if (group_size == 2) {
                bytes.push_back(static_cast<char>((group >> 4) & 0xFF));
            } else {
                bytes.push_back(static_cast<char>((group >> 10) & 0xFF));
                bytes.push_back(static_cast<char>((group >> 2) & 0xFF));
            }
            return bytes;
        }
        const int value = DECODE_TABLE[static_cast<unsigned char>(character)];
        if (value == NOT_IN_ALPHABET) continue;
        pads = 0;  // a data character cancels the "=" seen before the group was complete
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++group_size == 4) {
            bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
            bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
            bytes.push_back(static_cast<char>(group & 0xFF));
            group = 0;
            group_size = 0;
        }
    }
    if (group_size == 1)
        throw std::runtime_error(
            "invalid Base64 text: a single data character is left over at the end");
    if (group_size > 1)
        throw std::runtime_error("invalid Base64 text: its last group lacks its \"=\" padding");
    return bytes;
}
}  // namespace base64
