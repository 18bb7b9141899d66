#include "utf8.h"

#include <cstddef>
#include <cstdio>
#include <stdexcept>

namespace utf8 {
namespace {
constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';
constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

enum class Invalid { raise, drop, replace };

// One step of decoding at `bytes[pos]`: either a code point and the number of bytes it
// took, or (code point absent) the length of the maximal invalid subpart found there.
struct Step {
    bool valid;
    char32_t code_point;
    std::size_t length;
};

// The well-formed sequences of the Unicode standard (table 3-7): the lead byte fixes the
// length and the allowed range of the first continuation byte; later continuation bytes
// are 0x80..0xBF. A sequence that breaks off is invalid up to the byte that breaks it, so
// every maximal invalid subpart is reported as one step.
Step decode_one(std::string_view bytes, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) return {true, lead, 1};

    std::size_t length = 0;
    unsigned char first_low = 0x80, first_high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        if (lead == 0xE0) first_low = 0xA0;   // no overlong forms
        if (lead == 0xED) first_high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xF0) first_low = 0x90;   // no overlong forms
        if (lead == 0xF4) first_high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {false, 0, 1};  // a stray continuation byte, C0, C1 or F5..FF
    }

    for (std::size_t index = 1; index < length; ++index) {
        if (pos + index >= bytes.size()) return {false, 0, index};
        const auto byte = static_cast<unsigned char>(bytes[pos + index]);
        const unsigned char low = index == 1 ? first_low : 0x80;
        const unsigned char high = index == 1 ? first_high : 0xBF;
        if (byte < low || byte > high) return {false, 0, index};
        value = (value << 6) | (byte & 0x3Fu);
    }
    return {true, value, length};
}

std::u32string decode(std::string_view bytes, Invalid invalid) {
    std::u32string text;
    text.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Step step = decode_one(bytes, pos);
        if (step.valid) {
            text.push_back(step.code_point);
        } else if (invalid == Invalid::replace) {
            text.push_back(REPLACEMENT_CHARACTER);
        } else if (invalid == Invalid::raise) {
            throw std::runtime_error("invalid UTF-8 sequence at byte offset " +
                                     std::to_string(pos));
        }
        pos += step.length;
    }
    return text;
}

// "U+XXXX" for error messages.
std::string hex_name(char32_t code_point) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04lX", static_cast<unsigned long>(code_point));
    return name;
}

void append_encoded(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// Where the run of ASCII bytes that starts at `pos` ends.
std::size_t ascii_run_end(std::string_view bytes, std::size_t pos) {
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
    return pos;
}

// Re-encodes the valid parts of `bytes`: copies well-formed sequences as they stand.
std::string filter(std::string_view bytes, Invalid invalid) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // A run of ASCII is valid as it stands and is copied in one go.
        const std::size_t ascii_end = ascii_run_end(bytes, pos);
        out.append(bytes, pos, ascii_end - pos);
        pos = ascii_end;
        if (pos == bytes.size()) break;
        const Step step = decode_one(bytes, pos);
        if (step.valid) {
            out.append(bytes.substr(pos, step.length));
        } else if (invalid == Invalid::replace) {
            append_encoded(out, REPLACEMENT_CHARACTER);
        } else if (invalid == Invalid::raise) {
            throw std::runtime_error("invalid UTF-8 sequence at byte offset " +
                                     std::to_string(pos));
        }
        pos += step.length;
    }
    return out;
}
}  // namespace

std::u32string decode_strict(std::string_view bytes) {
    return decode(bytes, Invalid::raise);
}

std::u32string decode_dropping(std::string_view bytes) {
    return decode(bytes, Invalid::drop);
}

std::u32string decode_replacing(std::string_view bytes) {
    return decode(bytes, Invalid::replace);
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t code_point : text) {
        if (code_point > MAX_CODE_POINT || (code_point >= 0xD800 && code_point <= 0xDFFF))
            throw std::runtime_error("not a Unicode scalar value: " + hex_name(code_point));
        append_encoded(out, code_point);
    }
    return out;
}

std::string validate_strict(std::string_view bytes) {
    return filter(bytes, Invalid::raise);
}

std::string drop_invalid(std::string_view bytes) {
    return filter(bytes, Invalid::drop);
}

std::string replace_invalid(std::string_view bytes) {
    return filter(bytes, Invalid::replace);
}
}  // namespace utf8
