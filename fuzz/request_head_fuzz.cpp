// The request-head reader: the request line, the version, the header lines and the limits.
// The stream is read twice, in odd-sized pieces and in pieces as large as asked for, and
// both readings must agree; each result must keep the reader's promises.
//
// Input: one byte that picks the piece sizes, then the stream. In the stream, 0xFF n b
// stands for the byte b repeated n * 1024 times (0xFF 0x00 for a lone 0xFF), so that short
// inputs can reach the 64 KiB line limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http_wire.h"
#include "utf8.h"

namespace {
constexpr std::size_t REPEAT_UNIT = 1024;
// Enough for a line just over either 64 KiB limit and another behind it.
constexpr std::size_t MAX_STREAM = 160 * 1024;

std::string expand(const std::uint8_t* data, std::size_t size) {
    std::string stream;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != 0xFF || i + 1 >= size) {
            stream.push_back(static_cast<char>(data[i]));
        } else if (data[i + 1] == 0) {
            stream.push_back('\xFF');
            ++i;
        } else if (i + 2 < size) {
            const std::size_t room = MAX_STREAM - std::min(MAX_STREAM, stream.size());
            stream.append(std::min(room, data[i + 1] * REPEAT_UNIT),
                          static_cast<char>(data[i + 2]));
            i += 2;
        } else {
            ++i;
        }
    }
    return stream;
}

http_wire::HeadResult read_in_pieces(std::string_view stream, unsigned piece_seed) {
    std::size_t at = 0;
    unsigned turn = 0;
    return http_wire::read_request_head([&](char* buffer, std::size_t size) {
        std::size_t piece = size;
        // Odd pieces over the first few KiB, where the lines and their ends are; the long
        // runs behind them come in pieces as large as asked for, to keep runs fast.
        if (piece_seed != 0 && at < 4096)
            piece = 1 + (piece_seed * ++turn * 7919u) % (piece_seed & 0x80u ? 4096u : 61u);
        piece = std::min({piece, size, stream.size() - at});
        std::memcpy(buffer, stream.data() + at, piece);
        at += piece;
        return piece;
    });
}

bool is_line_end(char c) {
    return c == '\r' || c == '\n';
}

void check_promises(const http_wire::HeadResult& result) {
    using Kind = http_wire::HeadResult::Kind;
    const http_wire::RequestHead& head = result.head;
    FUZZ_CHECK(head.request_line.size() <= http_wire::MAX_REQUEST_LINE);
    FUZZ_CHECK(head.request_line.empty() || !is_line_end(head.request_line.back()));
    if (result.kind == Kind::error) {
        const int code = result.error_code;
        FUZZ_CHECK(code == 400 || code == 414 || code == 431 || code == 505);
        // The message goes into the log and an HTML page: no raw control bytes.
        utf8::validate_strict(result.error_message);
        for (const char c : result.error_message)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
    if (result.kind == Kind::request) {
        FUZZ_CHECK(!head.command.empty());
        FUZZ_CHECK(!head.target.empty());
        FUZZ_CHECK(head.target.substr(0, 2) != "//");
        FUZZ_CHECK(head.header_lines <= http_wire::MAX_HEADER_LINES);
        FUZZ_CHECK(!head.simple || (head.command == "GET" && head.header_lines == 0));
        FUZZ_CHECK(!head.simple || head.version == "HTTP/0.9");
        FUZZ_CHECK(head.request_line.find(head.command) != std::string::npos);
    }
    // The request line as logged: valid UTF-8, control characters escaped.
    const std::string logged = http_wire::latin1_for_log(head.request_line);
    FUZZ_CHECK(utf8::validate_strict(logged) == logged);
    for (const char c : logged) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

bool same(const http_wire::HeadResult& a, const http_wire::HeadResult& b) {
    return a.kind == b.kind && a.error_code == b.error_code && a.error_message == b.error_message &&
           a.head.request_line == b.head.request_line && a.head.command == b.head.command &&
           a.head.target == b.head.target && a.head.version == b.head.version &&
           a.head.simple == b.head.simple && a.head.header_lines == b.head.header_lines;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned piece_seed = data[0];
    const std::string stream = expand(data + 1, size - 1);
    const http_wire::HeadResult whole = read_in_pieces(stream, 0);
    check_promises(whole);
    const http_wire::HeadResult pieces = read_in_pieces(stream, piece_seed | 1u);
    check_promises(pieces);
    FUZZ_CHECK(same(whole, pieces));
    return 0;
}
