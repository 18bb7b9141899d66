// Tolerant Base64 and strict UTF-8, the two layers under the code file. A reference decoder
// written here from the tolerant rules must agree with base64::decode_tolerant; strict UTF-8
// must take exactly the texts that encode back to themselves, and the three decodings must
// agree on valid input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base64.h"
#include "common_util.h"
#include "fuzz_check.h"
#include "utf8.h"

namespace {
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The tolerant rules, one by one: other bytes skipped; groups of four give three bytes; an
// "=" in a group of none or one is skipped; "=" completes a group of two (two of them) or
// three (one), a data character cancels the "=" seen so far; the completing "=" ends it all;
// a group left open at the end is an error.
std::optional<std::string> reference_decode(std::string_view text) {
    std::string bytes;
    std::string group;  // sextets as chars
    int pads = 0;
    for (const char c : text) {
        if (c == '=') {
            if (group.size() < 2) continue;
            ++pads;
            if (group.size() + static_cast<std::size_t>(pads) < 4) continue;
            const auto a = static_cast<unsigned>(group[0]), b = static_cast<unsigned>(group[1]);
            bytes.push_back(static_cast<char>((a << 2) | (b >> 4)));
            if (group.size() == 3) {
                const auto c3 = static_cast<unsigned>(group[2]);
                bytes.push_back(static_cast<char>(((b & 0xF) << 4) | (c3 >> 2)));
            }
            return bytes;
        }
        const int value = sextet(c);
        if (value < 0) continue;
        pads = 0;
        group.push_back(static_cast<char>(value));
        if (group.size() == 4) {
            unsigned bits = 0;
            for (const char s : group) bits = (bits << 6) | static_cast<unsigned>(s);
            bytes.push_back(static_cast<char>((bits >> 16) & 0xFF));
            bytes.push_back(static_cast<char>((bits >> 8) & 0xFF));
            bytes.push_back(static_cast<char>(bits & 0xFF));
            group.clear();
        }
    }
    if (!group.empty()) return std::nullopt;
    return bytes;
}

std::optional<std::string> decoded(std::string_view text) {
    try {
        return base64::decode_tolerant(text);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

std::optional<std::u32string> strict(std::string_view bytes) {
    try {
        return utf8::decode_strict(bytes);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Base64: the decoder against the rules, and encoding round trips.
    const std::optional<std::string> bytes = decoded(input);
    FUZZ_CHECK(bytes == reference_decode(input));
    FUZZ_CHECK(decoded(base64::encode(input)) == std::string(input));
    if (bytes) FUZZ_CHECK(decoded(base64::encode(*bytes)) == *bytes);

    // UTF-8: strict decoding takes exactly what encodes back to the same bytes.
    const std::optional<std::u32string> text = strict(input);
    if (text) {
        FUZZ_CHECK(utf8::encode(*text) == input);
        FUZZ_CHECK(utf8::decode_dropping(input) == *text);
        FUZZ_CHECK(utf8::decode_replacing(input) == *text);
        FUZZ_CHECK(utf8::validate_strict(input) == input);
        for (const char32_t c : *text) FUZZ_CHECK(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
    }
    // The lenient forms are always valid UTF-8, and dropping never adds a character.
    const std::string dropped = utf8::drop_invalid(input);
    const std::string replaced = utf8::replace_invalid(input);
    FUZZ_CHECK(strict(dropped).has_value());
    FUZZ_CHECK(strict(replaced).has_value());
    FUZZ_CHECK(dropped.size() <= input.size());

    // The code file's text layer: tolerant Base64, then strict UTF-8.
    std::optional<std::string> file_text;
    try {
        file_text = common_util::decode_base64(input);
    } catch (const std::runtime_error&) {
    }
    FUZZ_CHECK(file_text.has_value() == (bytes && strict(*bytes)));
    if (file_text) {
        FUZZ_CHECK(*file_text == *bytes);
        FUZZ_CHECK(common_util::decode_base64(common_util::encode_base64(*file_text)) ==
                   *file_text);
    }
    return 0;
}
