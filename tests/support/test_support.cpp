#include "test_support.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <stdlib.h>

#include "base64.h"
#include "utf8.h"

namespace test_support {
namespace fs = std::filesystem;

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    _path = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    // A test that made part of the tree unreadable must not fail in its clean-up.
    std::error_code ignored;
    fs::remove_all(_path, ignored);
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string decode_payload(std::string_view body, std::string_view callback) {
    const std::string opening = std::string(callback) + "(\"";
    constexpr std::string_view closing = "\");";
    if (body.size() < opening.size() + closing.size() ||
        body.substr(0, opening.size()) != opening ||
        body.substr(body.size() - closing.size()) != closing)
        throw std::runtime_error("not a call of " + std::string(callback) + ": " +
                                 std::string(body));
    const std::string_view encoded =
        body.substr(opening.size(), body.size() - opening.size() - closing.size());
    std::u32string text = utf8::decode_strict(base64::decode_tolerant(encoded));
    if (text.empty()) throw std::runtime_error("empty payload");
    const char32_t seed = text.back() - U'0';
    for (std::size_t i = 0; i + 1 < text.size(); ++i) text[i] += seed;
    return utf8::encode(text);
}

std::vector<std::string> payload_fields(std::string_view payload) {
    std::vector<std::string> fields;
    std::size_t begin = 0;
    for (std::size_t end; (end = payload.find('$', begin)) != std::string_view::npos;
         begin = end + 1)
        fields.emplace_back(payload.substr(begin, end - begin));
    fields.emplace_back(payload.substr(begin));
    return fields;
}

std::string with_date_placeholder(std::string_view response) {
    static const std::regex date_line(
        "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
    return std::regex_replace(std::string(response), date_line, "\r\nDate: <date>\r\n");
}
}  // namespace test_support
