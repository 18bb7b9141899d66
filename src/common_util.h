// Base64 text conversions of the code file: texts in, texts out, UTF-8 underneath.
#pragma once
#include <string>
#include <string_view>

namespace common_util {
// The Base64 text (standard alphabet, "=" padding, no line breaks) of the UTF-8 bytes of
// `text`. Never throws (beyond bad_alloc). Safe from any thread.
std::string encode_base64(std::string_view text);

// The text whose UTF-8 bytes `text` encodes, decoded by base64::decode_tolerant's rules and
// then as strict UTF-8. Throws std::runtime_error when the Base64 decoding fails or the
// decoded bytes are not valid UTF-8. Safe from any thread.
std::string decode_base64(std::string_view text);
}  // namespace common_util
