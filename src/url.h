// URL references and query strings: the path and query of an HTTP request target and the
// values of its query parameters.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace url {
// The parts of a request target that the service reads, as raw (not percent-decoded) bytes.
struct Target {
    // Ends before the first "?" or "#"; for an absolute-form target only the part after the
    // host; anything from a ";" in its last segment on is dropped.
    std::string path;
    // What follows the first "?" up to the first "#"; empty when there is none.
    std::string query;
};

// Reads `target` as a URL reference (origin-form "/a/b?q" or absolute-form
// "scheme://host/a/b?q"). Throws std::invalid_argument when the host part is malformed
// (an unbalanced "[" or "]"). Safe from any thread.
Target split_target(std::string_view target);

// Form decoding of one name or value: every "+" becomes a space, then every "%" followed by
// two hexadecimal digits becomes that byte (a "%" without them stays as it is), and the
// bytes are read as UTF-8 with each invalid sequence replaced by U+FFFD. Returns UTF-8.
std::string unquote_plus(std::string_view text);

// The decoded value of the first parameter of `query` named `name`: the query is split at
// every "&"; pieces without "=" and pieces whose raw value is empty are skipped; names and
// values are decoded with unquote_plus and the name compared exactly.
// Returns nullopt when no piece remains for `name`. Safe from any thread.
std::optional<std::string> first_query_value(std::string_view query, std::string_view name);
}  // namespace url
