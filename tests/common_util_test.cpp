#include "common_util.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {
TEST(common_util, base64_text_round_trips_through_utf8) {
    const std::string texts[] = {"", "$", "bc:d0:74:1a:5e:93$6F2B9C1E-4A7D-5E3F-8B21-0C9D4E6A7F13",
                                 "caf\xC3\xA9$\xE3\x80\x90uuid\xE3\x80\x91"};
    for (const auto& text : texts)
        EXPECT_EQ(common_util::decode_base64(common_util::encode_base64(text)), text) << text;
    EXPECT_EQ(common_util::encode_base64("$"), "JA==");
    EXPECT_EQ(common_util::encode_base64("bc:d0:74:1a:5e:93$6F2B9C1E-4A7D-5E3F-8B21-0C9D4E6A7F13"),
              "YmM6ZDA6NzQ6MWE6NWU6OTMkNkYyQjlDMUUtNEE3RC01RTNGLThCMjEtMEM5RDRFNkE3RjEz");
}

TEST(common_util, decoding_fails_on_bad_base64_or_bytes_that_are_not_utf8) {
    // "/w==" is the byte FF, "7aCA" the surrogate U+D800 in three bytes.
    for (const std::string_view text : {"JA", "/w==", "7aCA", "wIA="})
        EXPECT_THROW(common_util::decode_base64(text), std::runtime_error) << text;
}
}  // namespace
