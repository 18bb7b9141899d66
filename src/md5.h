// MD5 message digest (RFC 1321).
#pragma once
#include <string>
#include <string_view>

namespace md5 {
// The digest of `bytes` as 32 lower-case hexadecimal digits. Safe from any thread.
std::string hex_digest(std::string_view bytes);
}  // namespace md5
