// RFC 4648 Base64 with the standard alphabet: strict encoding, tolerant decoding.
#pragma once
#include <string>
#include <string_view>

namespace base64 {
// Encodes bytes with "=" padding and no line breaks. Never throws (beyond bad_alloc).
std::string encode(std::string_view bytes);

// Appends encode(bytes) to `out`.
void append_encoded(std::string& out, std::string_view bytes);

// Tolerant decoding: bytes outside the alphabet are skipped, an early "=" is skipped,
// the "=" that completes a group ends the decoding, and a group left incomplete at the
// end is an error. Throws std::runtime_error on that error. Safe from any thread.
std::string decode_tolerant(std::string_view text);
}  // namespace base64
