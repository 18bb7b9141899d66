#include "http_head.h"

#include <utility>

namespace http_head {
namespace {
constexpr std::size_t READ_CHUNK = 4096;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The words of a request line (runs of characters that are not white space): how many, the
// first two and the last. Views into the line; allocates nothing.
struct LineWords {
    std::size_t count = 0;
    std::string_view first, second, last;
};

LineWords scan_words(std::string_view line) {
    LineWords words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t begin = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i == begin) continue;
        const std::string_view word = line.substr(begin, i - begin);
        if (words.count == 0) {
            words.first = word;
        } else if (words.count == 1) {
            words.second = word;
        }
        words.last = word;
        ++words.count;
    }
    return words;
}

// One part of a version number: 1 to 10 ASCII digits. Returns -1 when malformed.
long version_part(std::string_view digits) {
    if (digits.empty() || digits.size() > 10) return -1;
    long value = 0;
    for (const char c : digits) {
        if (!is_digit(c)) return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The major number of a version word "HTTP/major.minor"; -1 when the word is malformed.
long version_major(std::string_view version) {
    const std::size_t dot = version.find('.');
    if (version.substr(0, 5) != "HTTP/" || dot == std::string_view::npos) return -1;
    const long major = version_part(version.substr(5, dot - 5));
    return version_part(version.substr(dot + 1)) < 0 ? -1 : major;
}

// A line without its line end, the form the head keeps of its request line.
std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// Header lines follow only a full request line: three words and a version below 2.
bool has_header_lines(std::string_view request_line) {
    const LineWords words = scan_words(request_line);
    if (words.count != 3) return false;
    const long major = version_major(words.last);
    return major >= 0 && major < 2;
}

// Where the line that starts at `start` of `bytes` ends, when nothing follows them: with a
// line (`end` is then set after its "\n"), too long, or not yet (more bytes needed).
// `scanned` bytes after `start` are known to hold no "\n". The one definition of a line
// within its limit, for both the reader and the completeness check.
enum class LineEnd { more, line, too_long };

LineEnd find_line_end(std::string_view bytes, std::size_t start, std::size_t limit,
                      std::size_t& end, std::size_t scanned = 0) {
    const std::size_t newline = bytes.find('\n', start + scanned);
    if (newline == std::string_view::npos)
        return bytes.size() - start > limit ? LineEnd::too_long : LineEnd::more;
    if (newline + 1 - start > limit) return LineEnd::too_long;
    end = newline + 1;
    return LineEnd::line;
}

// Hands out the lines of a byte stream, each with its line end, never buffering much more
// than the limit of the line being read.
class LineReader {
  public:
    // Hands out `received` first, then what `read_some` supplies.
    LineReader(const ReadSome& read_some, std::string received)
        : _read_some(read_some), _buffer(std::move(received)) {}

    enum class Status { line, too_long };

    // Reads up to and including the next "\n", or to the end of the stream (then `line` may
    // be empty). Returns too_long when the line would exceed `limit` bytes. `line` views the
    // reader's buffer and stays valid until the next read.
    Status read_line(std::string_view& line, std::size_t limit) {
        std::size_t scanned = 0;
        while (true) {
            std::size_t end = 0;
            switch (find_line_end(_buffer, _start, limit, end, scanned)) {
                case LineEnd::too_long:
                    return Status::too_long;
                case LineEnd::line:
                    line = std::string_view(_buffer).substr(_start, end - _start);
                    _start = end;
                    return Status::line;
                case LineEnd::more:
                    break;
            }
            scanned = _buffer.size() - _start;
            if (_eof || !fill(limit)) {
                // What is left is within the limit, or find_line_end would have said so.
                line = std::string_view(_buffer).substr(_start);
                _start = _buffer.size();
                return Status::line;
            }
        }
    }

  private:
    // Appends one chunk from the stream; false at its end.
    // A line that has grown past a few chunks is likely to run up to `limit`: room for all of
    // it is then made at once, instead of in a string's many doublings.
    bool fill(std::size_t limit) {
        if (_start > 0) {
            _buffer.erase(0, _start);
            _start = 0;
        }
        // Received on the stack, so that the heap holds only the bytes that came: a thousand
        // peers that send a few bytes and wait then cost little memory.
        char chunk[READ_CHUNK];
        const std::size_t got = _read_some(chunk, READ_CHUNK);
        if (_buffer.size() >= 4 * READ_CHUNK && _buffer.size() + got > _buffer.capacity())
            _buffer.reserve(limit + READ_CHUNK);
        _buffer.append(chunk, got);
        if (got == 0) _eof = true;
        return got != 0;
    }

    const ReadSome& _read_some;
    std::string _buffer;
    std::size_t _start = 0;
    bool _eof = false;
};

// Whether a Latin-1 byte stands in the log as it is: printable ASCII.
bool is_plain(char c) {
    return c >= 0x20 && c < 0x7f;
}

// One Latin-1 byte that is not plain, as latin1_for_log writes it.
void append_special(std::string& out, char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || (byte >= 0x7f && byte < 0xa0)) {
        static constexpr char HEX_DIGITS[] = "0123456789abcdef";
        const char escape[] = {'\\', 'x', HEX_DIGITS[byte >> 4], HEX_DIGITS[byte & 0xf]};
        out.append(escape, sizeof escape);
    } else {
        out.push_back(static_cast<char>(0xc0 | (byte >> 6)));
        out.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
    }
}

// Appends `latin1` as latin1_for_log writes it, with a backslash before every byte for which
// `needs_backslash` holds. Runs of plain bytes go in one append each: a request line can be
// 64 KiB long.
template <typename NeedsBackslash>
void append_for_log(std::string& out, std::string_view latin1, NeedsBackslash needs_backslash) {
    std::size_t at = 0;
    while (at < latin1.size()) {
        std::size_t end = at;
        while (end < latin1.size() && is_plain(latin1[end]) && !needs_backslash(latin1[end])) ++end;
        out.append(latin1, at, end - at);
        if (end == latin1.size()) break;
        if (needs_backslash(latin1[end])) {
            out.push_back('\\');
            out.push_back(latin1[end]);
        } else {
            append_special(out, latin1[end]);
        }
        at = end + 1;
    }
}
}  // namespace

HeadResult read_request_head(const ReadSome& read_some, std::string received) {
    HeadResult result;
    auto fail = [&result](int code, std::string message) {
        result.kind = HeadResult::Kind::error;
        result.error_code = code;
        result.error_message = std::move(message);
        return result;
    };

    LineReader reader(read_some, std::move(received));
    std::string_view line;
    if (reader.read_line(line, MAX_REQUEST_LINE) == LineReader::Status::too_long)
        return fail(414, "URI Too Long");  // the reason phrase, as for any other 414
    if (line.empty()) return result;       // closed before a request line

    const std::string_view request_line = without_line_end(line);
    RequestHead& head = result.head;
    head.request_line = request_line;
    head.version = "HTTP/0.9";
    const LineWords words = scan_words(request_line);
    if (words.count == 0) return result;  // a blank line: nothing to answer

    if (words.count >= 3) {
        const std::string_view version = words.last;
        const long major = version_major(version);
        if (major < 0) return fail(400, "Bad request version (" + quoted(version) + ")");
        if (major >= 2)
            return fail(505, "Invalid HTTP version (" + latin1_for_log(version.substr(5)) + ")");
        head.version = version;
    }
    if (words.count < 2 || words.count > 3)
        return fail(400, "Bad request syntax (" + quoted(request_line) + ")");
    head.command = words.first;
    if (words.count == 2) {
        if (head.command != "GET")
            return fail(400, "Bad HTTP/0.9 request type (" + quoted(head.command) + ")");
        head.simple = true;
    }
    std::string_view target = words.second;
    if (target.substr(0, 2) == "//") {
        while (target.substr(0, 2) == "//") target.remove_prefix(1);
    }
    head.target = target;
    result.kind = HeadResult::Kind::request;
    if (head.simple) return result;  // a simple request has no header lines

    while (true) {
        if (reader.read_line(line, MAX_HEADER_LINE) == LineReader::Status::too_long)
            return fail(431, "Line too long");
        if (line.empty() || line == "\n" || line == "\r\n") return result;
        if (++head.header_lines > MAX_HEADER_LINES) return fail(431, "Too many headers");
    }
}

bool request_head_complete(std::string_view received) {
    // Follows read_request_head step by step, building nothing.
    std::size_t end = 0;
    switch (find_line_end(received, 0, MAX_REQUEST_LINE, end)) {
        case LineEnd::more:
            return false;
        case LineEnd::too_long:
            return true;
        case LineEnd::line:
            break;
    }
    if (!has_header_lines(without_line_end(received.substr(0, end)))) return true;
    std::size_t header_lines = 0;
    while (true) {
        const std::size_t start = end;
        switch (find_line_end(received, start, MAX_HEADER_LINE, end)) {
            case LineEnd::more:
                return false;
            case LineEnd::too_long:
                return true;
            case LineEnd::line:
                break;
        }
        const std::string_view line = received.substr(start, end - start);
        if (line == "\n" || line == "\r\n") return true;
        if (++header_lines > MAX_HEADER_LINES) return true;
    }
}

std::string latin1_for_log(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    append_latin1_for_log(out, latin1);
    return out;
}

void append_latin1_for_log(std::string& out, std::string_view latin1) {
    append_for_log(out, latin1, [](char) { return false; });
}

std::string quoted(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size() + 2);
    out.push_back('\'');
    append_for_log(out, latin1, [](char c) { return c == '\'' || c == '\\'; });
    out.push_back('\'');
    return out;
}
}  // namespace http_head
