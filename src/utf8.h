// UTF-8 encoding and decoding between byte strings and Unicode code points.
#pragma once
#include <string>
#include <string_view>

namespace utf8 {
// Throws std::runtime_error on the first invalid sequence (overlong forms, surrogates,
// code points above U+10FFFF, truncated or stray continuation bytes).
// Safe from any thread.
std::u32string decode_strict(std::string_view bytes);

// Decodes `bytes`, dropping every invalid sequence without a replacement character.
std::u32string decode_dropping(std::string_view bytes);

// Decodes `bytes`, replacing each maximal invalid subpart with U+FFFD (the Unicode
// "best practice" that Python and browsers follow).
std::u32string decode_replacing(std::string_view bytes);

// Encodes code points as UTF-8. Throws std::runtime_error for a value that is not a
// Unicode scalar value (a surrogate or above U+10FFFF).
std::string encode(std::u32string_view text);

// The same three decodings, returned as UTF-8 bytes (valid UTF-8 by construction).
std::string validate_strict(std::string_view bytes);
std::string drop_invalid(std::string_view bytes);
std::string replace_invalid(std::string_view bytes);
}  // namespace utf8
