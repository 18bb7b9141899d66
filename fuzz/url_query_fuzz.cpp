// The request target as the login handler reads it: the path and query of a URL reference,
// the first non-empty "callback" value, and the rules on the path and the callback name.
// A plain reference reading of the query, written here from the rules, must agree with
// url::first_query_value, and an accepted name must reach the response text unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http_server.h"
#include "url.h"
#include "utf8.h"

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" to space, then every "%" with two hex digits to its byte, then invalid UTF-8 replaced.
std::string form_decode(std::string_view text) {
    std::string plus_done(text);
    for (char& c : plus_done)
        if (c == '+') c = ' ';
    std::string bytes;
    for (std::size_t i = 0; i < plus_done.size(); ++i) {
        if (plus_done[i] == '%' && i + 2 < plus_done.size() && hex_digit(plus_done[i + 1]) >= 0 &&
            hex_digit(plus_done[i + 2]) >= 0) {
            bytes.push_back(
                static_cast<char>(hex_digit(plus_done[i + 1]) * 16 + hex_digit(plus_done[i + 2])));
            i += 2;
        } else {
            bytes.push_back(plus_done[i]);
        }
    }
    return utf8::replace_invalid(bytes);
}

std::optional<std::string> reference_callback(std::string_view query) {
    std::size_t begin = 0;
    while (begin <= query.size()) {
        std::size_t end = query.find('&', begin);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(begin, end - begin);
        const std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos && equals + 1 < piece.size() &&
            form_decode(piece.substr(0, equals)) == "callback")
            return form_decode(piece.substr(equals + 1));
        begin = end + 1;
    }
    return std::nullopt;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    url::Target parts;
    try {
        parts = url::split_target(target);
    } catch (const std::invalid_argument&) {
        // Only a malformed host part may be refused, and only an absolute-form target has one.
        FUZZ_CHECK(target.find("//") != std::string_view::npos);
        FUZZ_CHECK(target.find_first_of("[]") != std::string_view::npos);
        return 0;
    }
    FUZZ_CHECK(parts.path.find_first_of("?#") == std::string::npos);
    FUZZ_CHECK(parts.query.find('#') == std::string::npos);
    FUZZ_CHECK(target.find(parts.path) != std::string_view::npos);
    FUZZ_CHECK(target.find(parts.query) != std::string_view::npos);

    const std::optional<std::string> callback = url::first_query_value(parts.query, "callback");
    const std::optional<std::string> expected = reference_callback(parts.query);
    FUZZ_CHECK(callback == expected);
    if (!callback) return 0;
    FUZZ_CHECK(!callback->empty());
    FUZZ_CHECK(utf8::validate_strict(*callback) == *callback);

    const bool accepted = http_server::_is_accepted_callback(*callback);
    bool plain = true;
    for (const char c : *callback)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '.');
    FUZZ_CHECK(accepted == plain);
    if (accepted) {
        const std::string text =
            http_server::_jsonp_at(*callback, 1704164645, "0123456789abcdef0123456789abcdef",
                                   "02:00:00:00:00:01", "00000000-0000-0000-0000-000000000001");
        FUZZ_CHECK(text.compare(0, callback->size() + 2, *callback + "(\"") == 0);
        FUZZ_CHECK(text.size() == callback->size() + 156 + 5);
        FUZZ_CHECK(text.substr(text.size() - 3) == "\");");
    }
    (void)http_server::_is_login_path(parts.path);
    return 0;
}
