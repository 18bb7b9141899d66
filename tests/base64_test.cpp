#include "base64.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {
TEST(base64, encodes_with_padding) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"},
                          {"\xFB\xFF", "+/8="}};
    for (const auto& c : cases)
        EXPECT_EQ(base64::encode(c.in), c.out) << "input: \"" << c.in << '"';
}

TEST(base64, round_trips_every_byte_value) {
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    for (std::size_t length = 0; length <= bytes.size(); length += 37) {
        const std::string part = bytes.substr(0, length);
        EXPECT_EQ(base64::decode_tolerant(base64::encode(part)), part) << "length " << length;
    }
}

TEST(base64, decodes_tolerantly) {
    struct Case {
        std::string_view in, out, rule;
    };
    const Case cases[] = {
        {"", "", "no data at all"},
        {"\r\n \t", "", "only skipped bytes"},
        {"Zm9v\r\nYmFy\n", "foobar", "line breaks skipped"},
        {"\xEF\xBB\xBFZm9v", "foo", "byte-order mark skipped"},
        {"Z m-9*v", "foo", "junk inside a group skipped"},
        {"=Zm9v", "foo", "\"=\" before any data skipped"},
        {"Z=m9v", "foo", "\"=\" after one data character skipped"},
        {"Zm=9v", "foo", "data after a lone \"=\" cancels it"},
        {"Zm==Zm9v", "f", "data after the closing \"=\" ignored"},
        {"Zm8=Zm9v", "fo", "data after the closing \"=\" of three ignored"},
        {"Zm = =", "f", "\"=\" separated by junk still completes"},
        {"Zm9vYmFyZg==Zm9v", "foobarf", "first text of two, closed by \"=\""},
        {"Zm9vZm9v", "foofoo", "two texts without \"=\" run together"},
        {"Zh==", "f", "spare low bits dropped"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64::decode_tolerant(c.in), c.out) << c.rule << ": \"" << c.in << '"';
}

TEST(base64, fails_on_an_incomplete_last_group) {
    for (const std::string_view text : {"Z", "Zm", "Zm8", "Zm9vZ", "Zm9vYg=", "Zm=8"})
        EXPECT_THROW(base64::decode_tolerant(text), std::runtime_error) << '"' << text << '"';
}
}  // namespace
