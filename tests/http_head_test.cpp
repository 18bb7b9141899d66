#include "http_head.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {
using Kind = http_head::HeadResult::Kind;

// Parses `bytes` handed out `chunk` bytes at a time. With `then_block`, asking for more after
// the last byte fails instead of reporting the end of the stream, like a peer that waits.
http_head::HeadResult parse(std::string_view bytes, std::size_t chunk, bool then_block = false) {
    std::size_t offset = 0;
    return http_head::read_request_head([&](char* buffer, std::size_t size) -> std::size_t {
        if (offset == bytes.size() && then_block) throw std::runtime_error("read past the head");
        const std::size_t count = std::min({size, chunk, bytes.size() - offset});
        bytes.copy(buffer, count, offset);
        offset += count;
        return count;
    });
}

std::string headers(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "X-H" + std::to_string(i) + ": v\r\n";
    return text;
}

TEST(http_head, reads_request_heads) {
    struct Case {
        std::string name, bytes;
        Kind kind;
        std::string command, target, version;
        std::size_t header_lines = 0;
    };
    const std::string long_target(http_head::MAX_REQUEST_LINE - 16,
                                  'a');  // 16: "GET / HTTP/1.0\r\n"
    const Case cases[] = {
        {"plain", "GET /login/?callback=cb HTTP/1.0\r\n\r\n", Kind::request, "GET",
         "/login/?callback=cb", "HTTP/1.0"},
        {"headers", "GET /x HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\nbody",
         Kind::request, "GET", "/x", "HTTP/1.1", 2},
        {"bare LF", "GET /x HTTP/1.0\nHost: a\n\n", Kind::request, "GET", "/x", "HTTP/1.0", 1},
        {"end of stream ends headers", "GET /x HTTP/1.0\r\nHost: a\r\n", Kind::request, "GET", "/x",
         "HTTP/1.0", 1},
        {"end of stream ends line", "GET /x HTTP/1.0", Kind::request, "GET", "/x", "HTTP/1.0"},
        {"tabs", "GET\t/x \t HTTP/1.0\r\n\r\n", Kind::request, "GET", "/x", "HTTP/1.0"},
        {"other method", "DELETE /x HTTP/1.0\r\n\r\n", Kind::request, "DELETE", "/x", "HTTP/1.0"},
        {"leading slashes", "GET //login//?a=b HTTP/1.0\r\n\r\n", Kind::request, "GET",
         "/login//?a=b", "HTTP/1.0"},
        {"many slashes", "GET ////x HTTP/1.0\r\n\r\n", Kind::request, "GET", "/x", "HTTP/1.0"},
        {"absolute form", "GET http://h//x HTTP/1.0\r\n\r\n", Kind::request, "GET", "http://h//x",
         "HTTP/1.0"},
        {"version digits", "GET /x HTTP/01.10\r\n\r\n", Kind::request, "GET", "/x", "HTTP/01.10"},
        {"longest request line", "GET /" + long_target + " HTTP/1.0\r\n\r\n", Kind::request, "GET",
         "/" + long_target, "HTTP/1.0"},
        {"most header lines", "GET /x HTTP/1.0\r\n" + headers(100) + "\r\n", Kind::request, "GET",
         "/x", "HTTP/1.0", 100},
        {"nothing", "", Kind::nothing, "", "", ""},
        {"blank line", "\r\n", Kind::nothing, "", "", "HTTP/0.9"},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
            const http_head::HeadResult result = parse(c.bytes, chunk);
            const std::string where = c.name + ", chunk " + std::to_string(chunk);
            EXPECT_EQ(result.kind, c.kind) << where << ": " << result.error_message;
            EXPECT_EQ(result.head.command, c.command) << where;
            EXPECT_EQ(result.head.target, c.target) << where;
            EXPECT_EQ(result.head.version, c.version) << where;
            EXPECT_FALSE(result.head.simple) << where;
            EXPECT_EQ(result.head.header_lines, c.header_lines) << where;
        }
    }
}

TEST(http_head, reads_received_bytes_before_the_stream_wherever_they_end) {
    const std::string bytes = "GET /login/?callback=cb HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n";
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        std::size_t offset = split;
        const http_head::HeadResult result = http_head::read_request_head(
            [&](char* buffer, std::size_t size) -> std::size_t {
                if (offset == bytes.size()) throw std::runtime_error("read past the head");
                const std::size_t count = std::min({size, std::size_t{5}, bytes.size() - offset});
                bytes.copy(buffer, count, offset);
                offset += count;
                return count;
            },
            bytes.substr(0, split));
        const std::string where = "split at " + std::to_string(split);
        EXPECT_EQ(result.kind, Kind::request) << where << ": " << result.error_message;
        EXPECT_EQ(result.head.request_line, "GET /login/?callback=cb HTTP/1.1") << where;
        EXPECT_EQ(result.head.target, "/login/?callback=cb") << where;
        EXPECT_EQ(result.head.version, "HTTP/1.1") << where;
        EXPECT_EQ(result.head.header_lines, 2u) << where;
    }
}

TEST(http_head, keeps_the_request_line_as_received) {
    const auto result = parse("GET /\xE9\x01 HTTP/1.0\r\r\n\r\n", 3);
    EXPECT_EQ(result.head.request_line, "GET /\xE9\x01 HTTP/1.0");
}

TEST(http_head, reads_a_simple_request_without_header_lines) {
    // The peer sends one line and waits: reading further would hang.
    const auto result = parse("GET /login/?callback=cb\r\n", 4096, /*then_block=*/true);
    ASSERT_EQ(result.kind, Kind::request);
    EXPECT_TRUE(result.head.simple);
    EXPECT_EQ(result.head.version, "HTTP/0.9");
    EXPECT_EQ(result.head.target, "/login/?callback=cb");
}

TEST(http_head, rejects_malformed_heads) {
    struct Case {
        std::string name, bytes;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"simple POST", "POST /x\r\n", 400, "Bad HTTP/0.9 request type ('POST')"},
        {"simple HEAD", "HEAD /x\r\n", 400, "Bad HTTP/0.9 request type ('HEAD')"},
        {"one word", "GET\r\n", 400, "Bad request syntax ('GET')"},
        {"four words", "GET /x y HTTP/1.0\r\n", 400, "Bad request syntax ('GET /x y HTTP/1.0')"},
        {"four words, bad version", "GET /x y z\r\n", 400, "Bad request version ('z')"},
        {"no minor", "GET /x HTTP/1\r\n", 400, "Bad request version ('HTTP/1')"},
        {"three parts", "GET /x HTTP/1.1.1\r\n", 400, "Bad request version ('HTTP/1.1.1')"},
        {"lower case", "GET /x http/1.0\r\n", 400, "Bad request version ('http/1.0')"},
        {"letters", "GET /x HTTP/a.b\r\n", 400, "Bad request version ('HTTP/a.b')"},
        {"empty major", "GET /x HTTP/.1\r\n", 400, "Bad request version ('HTTP/.1')"},
        {"signed", "GET /x HTTP/+1.0\r\n", 400, "Bad request version ('HTTP/+1.0')"},
        {"eleven digits", "GET /x HTTP/00000000001.0\r\n", 400,
         "Bad request version ('HTTP/00000000001.0')"},
        {"quote escaped", "GET /x HTTP/'\\\x1b\r\n", 400,
         "Bad request version ('HTTP/\\'\\\\\\x1b')"},
        {"version 2", "GET /x HTTP/2.0\r\n", 505, "Invalid HTTP version (2.0)"},
        {"version 10", "GET /x HTTP/10.1\r\n", 505, "Invalid HTTP version (10.1)"},
        {"request line too long",
         "GET /" + std::string(http_head::MAX_REQUEST_LINE - 15, 'a') + " HTTP/1.0\r\n\r\n", 414,
         "URI Too Long"},
        {"unterminated request line too long", std::string(http_head::MAX_REQUEST_LINE + 1, 'a'),
         414, "URI Too Long"},
        {"header line too long",
         "GET /x HTTP/1.0\r\nX: " + std::string(http_head::MAX_HEADER_LINE, 'a') + "\r\n\r\n", 431,
         "Line too long"},
        {"too many header lines", "GET /x HTTP/1.0\r\n" + headers(101) + "\r\n", 431,
         "Too many headers"},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{65536}}) {
            const http_head::HeadResult result = parse(c.bytes, chunk);
            const std::string where = c.name + ", chunk " + std::to_string(chunk);
            EXPECT_EQ(result.kind, Kind::error) << where;
            EXPECT_EQ(result.error_code, c.code) << where;
            EXPECT_EQ(result.error_message, c.message) << where;
        }
    }
}

TEST(http_head, knows_when_the_received_bytes_hold_the_whole_head) {
    // A connection thread waits until request_head_complete says yes and only then parses:
    // for every prefix of these heads, it must say yes exactly when the parser would not ask
    // for more. A yes too early hangs the parser on a waiting peer; a late one keeps a peer
    // that waits for its answer (a simple request, an early error) waiting.
    const std::string heads[] = {
        "GET /login/?callback=cb HTTP/1.0\r\nHost: a\r\nUser-Agent: b\r\n\r\nbody",
        "GET /x HTTP/1.1\nHost: a\n\n",
        "GET /x HTTP/1.0\r\nX: \r\r\n\r\n",
        "GET /x\r\nHost: a\r\n\r\n",
        "POST /x\r\n",
        "  \t\r\nGET /x HTTP/1.0\r\n\r\n",
        "GET\r\n\r\n",
        "GET /x y HTTP/1.0\r\n\r\n",
        "GET /x HTTP/2.0\r\n\r\n",
        "GET /x HTTP/1.0.0\r\n\r\n",
        "GET /x http/1.0\r\n\r\n",
        "GET /x HTTP/1\r\n\r\n",
        "GET /x HTTP/1.0\r\n" + headers(102) + "\r\n",
    };
    for (const auto& head : heads) {
        for (std::size_t length = 0; length <= head.size(); ++length) {
            const std::string_view prefix = std::string_view(head).substr(0, length);
            bool parsed = true;
            try {
                parse(prefix, 65536, /*then_block=*/true);
            } catch (const std::runtime_error&) {
                parsed = false;
            }
            EXPECT_EQ(http_head::request_head_complete(prefix), parsed)
                << head.substr(0, 20) << "..., first " << length << " bytes";
        }
    }
    // Lines past their limits end the head too, without their line end.
    const std::string long_line(http_head::MAX_REQUEST_LINE, 'a');
    EXPECT_FALSE(http_head::request_head_complete(long_line));
    EXPECT_TRUE(http_head::request_head_complete(long_line + "a"));
    const std::string request_line = "GET /x HTTP/1.0\r\n";
    EXPECT_FALSE(http_head::request_head_complete(request_line + long_line));
    EXPECT_TRUE(http_head::request_head_complete(request_line + long_line + "a"));
}
TEST(http_head, writes_latin1_as_escaped_utf8_for_the_log) {
    EXPECT_EQ(http_head::latin1_for_log("GET /a HTTP/1.0"), "GET /a HTTP/1.0");
    EXPECT_EQ(http_head::latin1_for_log("\xE9\xFF\xA0"), "\xC3\xA9\xC3\xBF\xC2\xA0");
    EXPECT_EQ(http_head::latin1_for_log(std::string_view("\x00\r\n\x1b\x7f\x85\x9f", 7)),
              "\\x00\\x0d\\x0a\\x1b\\x7f\\x85\\x9f");
}

}  // namespace
