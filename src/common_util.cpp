#include "common_util.h"

#include "base64.h"
#include "utf8.h"

namespace common_util {
std::string encode_base64(std::string_view text) {
    return base64::encode(text);
}

std::string decode_base64(std::string_view text) {
    return utf8::validate_strict(base64::decode_tolerant(text));
}
}  // namespace common_util
