// The request-head reader: the request line, the version, the header lines and the limits.
// The stream is read twice, in odd-sized pieces and in pieces as large as asked for, and
// both readings must agree; each result must keep the reader's promises, and a stream that
// request_head_complete calls complete must be read without asking for more.
//
// Input: one byte that picks the piece sizes, then the stream. In the stream, 0xFF n b
// stands for the byte b repeated: n times for n up to 0xEF, (n - 0xEF) * 8 KiB times for
// larger n (8 to 128 KiB), and 0xFF 0x00 for a lone 0xFF. Long runs are what reach the 64 KiB
// limits, and they cost every input that has one; so only one value of n in sixteen makes
// one, and most inputs stay as short as they look.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http_head.h"
#include "utf8.h"

namespace {
// n from this value on makes a long run.
constexpr unsigned LONG_RUN_FROM = 0xF0;
constexpr std::size_t LONG_RUN_UNIT = 8 * 1024;
// Enough for a line just over either 64 KiB limit and another behind it.
constexpr std::size_t MAX_STREAM = 160 * 1024;
// How much of a logged text the promises check.
constexpr std::size_t CHECKED_TEXT = 512;
// Streams up to this size are also checked against request_head_complete, which needs them
// whole in memory; longer ones are read without ever being laid out.
constexpr std::size_t MAX_CHECKED_WHOLE = 8 * 1024;

// The stream an input stands for, kept as written: literal pieces of the input and runs.
// Reading copies from the pieces, so a long run costs only the bytes the reader takes.
class Stream {
  public:
    Stream(const std::uint8_t* data, std::size_t size) {
        static constexpr char LONE_FF = '\xFF';
        for (std::size_t i = 0; i < size && _size < MAX_STREAM; ++i) {
            if (data[i] != 0xFF || i + 1 >= size) {
                add_literal(reinterpret_cast<const char*>(data + i));
            } else if (data[i + 1] == 0) {
                add_literal(&LONE_FF);
                ++i;
            } else if (i + 2 < size) {
                const unsigned n = data[i + 1];
                const std::size_t run =
                    n < LONG_RUN_FROM ? n : (n - LONG_RUN_FROM + 1) * LONG_RUN_UNIT;
                add({nullptr, std::min(run, MAX_STREAM - _size), static_cast<char>(data[i + 2])});
                i += 2;
            } else {
                ++i;
            }
        }
    }

    std::size_t size() const { return _size; }

    // Copies up to `count` bytes from offset `at`; returns how many.
    std::size_t copy(char* out, std::size_t count, std::size_t at) const {
        std::size_t copied = 0;
        std::size_t start = 0;
        for (const Piece& piece : _pieces) {
            if (copied == count) break;
            if (at + copied < start + piece.length) {
                const std::size_t from = at + copied - start;
                const std::size_t take = std::min(count - copied, piece.length - from);
                if (piece.literal != nullptr) {
                    std::memcpy(out + copied, piece.literal + from, take);
                } else {
                    std::memset(out + copied, piece.fill, take);
                }
                copied += take;
            }
            start += piece.length;
        }
        return copied;
    }

    std::string whole() const {
        std::string bytes(_size, '\0');
        copy(bytes.data(), _size, 0);
        return bytes;
    }

  private:
    struct Piece {
        const char* literal;  // nullptr: a run of `fill`
        std::size_t length;
        char fill;
    };

    // One literal byte: it extends the last piece when that one ends right before it.
    void add_literal(const char* byte) {
        if (!_pieces.empty() && _pieces.back().literal != nullptr &&
            _pieces.back().literal + _pieces.back().length == byte) {
            ++_pieces.back().length;
            ++_size;
            return;
        }
        add({byte, 1, 0});
    }
    void add(Piece piece) {
        if (piece.length == 0) return;
        _pieces.push_back(piece);
        _size += piece.length;
    }

    std::vector<Piece> _pieces;
    std::size_t _size = 0;
};

// Reads `stream` in pieces; `asked_past_end` tells whether the reader asked for more once
// it had everything.
http_head::HeadResult read_in_pieces(const Stream& stream, unsigned piece_seed,
                                     bool& asked_past_end) {
    std::size_t at = 0;
    unsigned turn = 0;
    asked_past_end = false;
    return http_head::read_request_head([&](char* buffer, std::size_t size) {
        if (at == stream.size()) asked_past_end = true;
        std::size_t piece = size;
        // Odd pieces over the first few KiB, where the lines and their ends are; the long
        // runs behind them come in pieces as large as asked for, to keep runs fast.
        if (piece_seed != 0 && at < 4096)
            piece = 1 + (piece_seed * ++turn * 7919u) % (piece_seed & 0x80u ? 4096u : 61u);
        const std::size_t copied = stream.copy(buffer, std::min(piece, size), at);
        at += copied;
        return copied;
    });
}

// The longest start of UTF-8 `text` of at most `limit` bytes that ends between characters.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

bool is_line_end(char c) {
    return c == '\r' || c == '\n';
}

void check_promises(const http_head::HeadResult& result) {
    using Kind = http_head::HeadResult::Kind;
    const http_head::RequestHead& head = result.head;
    FUZZ_CHECK(head.request_line.size() <= http_head::MAX_REQUEST_LINE);
    FUZZ_CHECK(head.request_line.empty() || !is_line_end(head.request_line.back()));
    if (result.kind == Kind::error) {
        const int code = result.error_code;
        FUZZ_CHECK(code == 400 || code == 414 || code == 431 || code == 505);
        // The message goes into the log and an HTML page: no raw control bytes. It is made
        // byte by byte, so its start shows what all of it is like, at a fraction of the cost
        // for 64 KiB lines.
        const std::string_view message = utf8_prefix(result.error_message, CHECKED_TEXT);
        FUZZ_CHECK(utf8::validate_strict(message) == message);
        for (const char c : message) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
    if (result.kind == Kind::request) {
        FUZZ_CHECK(!head.command.empty());
        FUZZ_CHECK(!head.target.empty());
        FUZZ_CHECK(head.target.substr(0, 2) != "//");
        FUZZ_CHECK(head.header_lines <= http_head::MAX_HEADER_LINES);
        FUZZ_CHECK(!head.simple || (head.command == "GET" && head.header_lines == 0));
        FUZZ_CHECK(!head.simple || head.version == "HTTP/0.9");
        FUZZ_CHECK(head.request_line.find(head.command) != std::string::npos);
    }
    // The request line as logged (its start, as above): valid UTF-8, control
    // characters escaped.
    const std::string logged =
        http_head::latin1_for_log(std::string_view(head.request_line).substr(0, CHECKED_TEXT));
    FUZZ_CHECK(utf8::validate_strict(logged) == logged);
    for (const char c : logged) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

bool same(const http_head::HeadResult& a, const http_head::HeadResult& b) {
    return a.kind == b.kind && a.error_code == b.error_code && a.error_message == b.error_message &&
           a.head.request_line == b.head.request_line && a.head.command == b.head.command &&
           a.head.target == b.head.target && a.head.version == b.head.version &&
           a.head.simple == b.head.simple && a.head.header_lines == b.head.header_lines;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned piece_seed = data[0];
    const Stream stream(data + 1, size - 1);
    bool asked_past_end = false;
    const http_head::HeadResult whole = read_in_pieces(stream, 0, asked_past_end);
    check_promises(whole);
    if (stream.size() <= MAX_CHECKED_WHOLE)
        FUZZ_CHECK(!(http_head::request_head_complete(stream.whole()) && asked_past_end));
    const http_head::HeadResult pieces = read_in_pieces(stream, piece_seed | 1u, asked_past_end);
    check_promises(pieces);
    FUZZ_CHECK(same(whole, pieces));
    return 0;
}
