#include "url.h"

#include <stdexcept>

#include "utf8.h"

namespace url {
namespace {
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_scheme_char(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// The length of the scheme (without its ":") at the start of `reference`, or 0 when the
// reference has none: a letter, then letters, digits, "+", "-" or ".", then ":".
std::size_t scheme_length(std::string_view reference) {
    const std::size_t colon = reference.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(reference[0])) return 0;
    for (std::size_t i = 0; i < colon; ++i)
        if (!is_scheme_char(reference[i])) return 0;
    return colon;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

Target split_target(std::string_view target) {
    std::string_view rest = target;
    if (const std::size_t scheme = scheme_length(rest); scheme != 0) rest.remove_prefix(scheme + 1);

    if (rest.substr(0, 2) == "//") {
        const std::size_t host_end = rest.find_first_of("/?#", 2);
        const std::string_view host = rest.substr(
            2, host_end == std::string_view::npos ? std::string_view::npos : host_end - 2);
        const bool has_open = host.find('[') != std::string_view::npos;
        const bool has_close = host.find(']') != std::string_view::npos;
        if (has_open != has_close)
            throw std::invalid_argument("invalid IPv6 host in request target");
        rest.remove_prefix(host_end == std::string_view::npos ? rest.size() : host_end);
    }

    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    Target parts;
    std::string_view path = rest;
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        path = rest.substr(0, question);
        parts.query = rest.substr(question + 1);
    }
    // Parameters of the last segment ("/a/b;p") are no part of the path.
    const std::size_t last_slash = path.rfind('/');
    const std::size_t semicolon =
        path.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
    parts.path = path.substr(0, semicolon);
    return parts;
}

std::string unquote_plus(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            bytes.push_back(
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return utf8::replace_invalid(bytes);
}

std::optional<std::string> first_query_value(std::string_view query, std::string_view name) {
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos && equals + 1 < piece.size() &&
            unquote_plus(piece.substr(0, equals)) == name)
            return unquote_plus(piece.substr(equals + 1));
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}
}  // namespace url
