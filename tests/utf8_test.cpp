#include "utf8.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {
std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        text += DIGITS[value >> 4];
        text += DIGITS[value & 0x0F];
        text += ' ';
    }
    return text;
}

TEST(utf8, decodes_and_encodes_every_sequence_length_at_its_boundaries) {
    struct Case {
        std::string bytes;
        std::u32string text;
    };
    const Case cases[] = {
        {"", U""},
        {"A\x7F", U"A\x7F"},
        {"\xC2\x80\xDF\xBF", U"\u0080\u07FF"},
        {"\xE0\xA0\x80\xEF\xBF\xBF", U"\u0800\uFFFF"},
        {"\xED\x9F\xBF\xEE\x80\x80", U"\uD7FF\uE000"},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", U"\U00010000\U0010FFFF"},
        {"\xE3\x80\x90"
         "Fingerprint\xE3\x80\x91",
         U"\u3010Fingerprint\u3011"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::decode_strict(c.bytes), c.text) << hex(c.bytes);
        EXPECT_EQ(utf8::decode_dropping(c.bytes), c.text) << hex(c.bytes);
        EXPECT_EQ(utf8::decode_replacing(c.bytes), c.text) << hex(c.bytes);
        EXPECT_EQ(utf8::encode(c.text), c.bytes) << hex(c.bytes);
        EXPECT_EQ(utf8::validate_strict(c.bytes), c.bytes) << hex(c.bytes);
    }
}

TEST(utf8, handles_each_kind_of_invalid_sequence) {
    // dropped: the valid parts only; replaced: one U+FFFD per maximal invalid subpart.
    struct Case {
        std::string bytes;
        std::u32string dropped, replaced;
    };
    const Case cases[] = {
        {"a\x80"
         "b",
         U"ab", U"a\uFFFDb"},                                    // stray continuation byte
        {"\xC0\x80", U"", U"\uFFFD\uFFFD"},                      // overlong NUL
        {"\xC1\xBF", U"", U"\uFFFD\uFFFD"},                      // overlong, C1
        {"\xE0\x80\x80", U"", U"\uFFFD\uFFFD\uFFFD"},            // overlong, three bytes
        {"\xF0\x80\x80\x80", U"", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong, four bytes
        {"\xED\xA0\x80", U"", U"\uFFFD\uFFFD\uFFFD"},            // surrogate U+D800
        {"\xF4\x90\x80\x80", U"", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF5\xFF", U"", U"\uFFFD\uFFFD"},                      // never a lead byte
        {"x\xE2\x82", U"x", U"x\uFFFD"},                         // truncated at the end
        {"\xE2\x82"
         "A",
         U"A", U"\uFFFDA"},  // broken off by ASCII
        {"\xF0\x9F\x98"
         "\xC3\xA9",
         U"\u00E9", U"\uFFFD\u00E9"},  // broken off by a lead
        // The example of the Unicode standard for maximal subparts.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", U"abcd",
         U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(utf8::decode_strict(c.bytes), std::runtime_error) << hex(c.bytes);
        EXPECT_THROW(utf8::validate_strict(c.bytes), std::runtime_error) << hex(c.bytes);
        EXPECT_EQ(utf8::decode_dropping(c.bytes), c.dropped) << hex(c.bytes);
        EXPECT_EQ(utf8::decode_replacing(c.bytes), c.replaced) << hex(c.bytes);
        EXPECT_EQ(utf8::drop_invalid(c.bytes), utf8::encode(c.dropped)) << hex(c.bytes);
        EXPECT_EQ(utf8::replace_invalid(c.bytes), utf8::encode(c.replaced)) << hex(c.bytes);
    }
}

TEST(utf8, refuses_to_encode_what_is_no_scalar_value) {
    for (const char32_t code_point : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}})
        EXPECT_THROW(utf8::encode(std::u32string(1, code_point)), std::runtime_error)
            << static_cast<unsigned long>(code_point);
}
}  // namespace
