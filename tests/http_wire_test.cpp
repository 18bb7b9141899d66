#include "http_wire.h"

#include <cerrno>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {
using Kind = http_wire::HeadResult::Kind;

// Parses `bytes` handed out `chunk` bytes at a time. With `then_block`, asking for more after
// the last byte fails instead of reporting the end of the stream, like a peer that waits.
http_wire::HeadResult parse(std::string_view bytes, std::size_t chunk, bool then_block = false) {
    std::size_t offset = 0;
    return http_wire::read_request_head([&](char* buffer, std::size_t size) -> std::size_t {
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

TEST(http_wire, reads_request_heads) {
    struct Case {
        std::string name, bytes;
        Kind kind;
        std::string command, target, version;
        std::size_t header_lines = 0;
    };
    const std::string long_target(http_wire::MAX_REQUEST_LINE - 16,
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
            const http_wire::HeadResult result = parse(c.bytes, chunk);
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

TEST(http_wire, keeps_the_request_line_as_received) {
    const auto result = parse("GET /\xE9\x01 HTTP/1.0\r\r\n\r\n", 3);
    EXPECT_EQ(result.head.request_line, "GET /\xE9\x01 HTTP/1.0");
}

TEST(http_wire, reads_a_simple_request_without_header_lines) {
    // The peer sends one line and waits: reading further would hang.
    const auto result = parse("GET /login/?callback=cb\r\n", 4096, /*then_block=*/true);
    ASSERT_EQ(result.kind, Kind::request);
    EXPECT_TRUE(result.head.simple);
    EXPECT_EQ(result.head.version, "HTTP/0.9");
    EXPECT_EQ(result.head.target, "/login/?callback=cb");
}

TEST(http_wire, rejects_malformed_heads) {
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
         "GET /" + std::string(http_wire::MAX_REQUEST_LINE - 15, 'a') + " HTTP/1.0\r\n\r\n", 414,
         "URI Too Long"},
        {"unterminated request line too long", std::string(http_wire::MAX_REQUEST_LINE + 1, 'a'),
         414, "URI Too Long"},
        {"header line too long",
         "GET /x HTTP/1.0\r\nX: " + std::string(http_wire::MAX_HEADER_LINE, 'a') + "\r\n\r\n", 431,
         "Line too long"},
        {"too many header lines", "GET /x HTTP/1.0\r\n" + headers(101) + "\r\n", 431,
         "Too many headers"},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{65536}}) {
            const http_wire::HeadResult result = parse(c.bytes, chunk);
            const std::string where = c.name + ", chunk " + std::to_string(chunk);
            EXPECT_EQ(result.kind, Kind::error) << where;
            EXPECT_EQ(result.error_code, c.code) << where;
            EXPECT_EQ(result.error_message, c.message) << where;
        }
    }
}

TEST(http_wire, knows_when_the_received_bytes_hold_the_whole_head) {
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
            EXPECT_EQ(http_wire::request_head_complete(prefix), parsed)
                << head.substr(0, 20) << "..., first " << length << " bytes";
        }
    }
    // Lines past their limits end the head too, without their line end.
    const std::string long_line(http_wire::MAX_REQUEST_LINE, 'a');
    EXPECT_FALSE(http_wire::request_head_complete(long_line));
    EXPECT_TRUE(http_wire::request_head_complete(long_line + "a"));
    const std::string request_line = "GET /x HTTP/1.0\r\n";
    EXPECT_FALSE(http_wire::request_head_complete(request_line + long_line));
    EXPECT_TRUE(http_wire::request_head_complete(request_line + long_line + "a"));
}

TEST(http_wire, formats_imf_fixdates) {
    EXPECT_EQ(http_wire::http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_wire::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(http_wire::http_date(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT");
}

TEST(http_wire, writes_latin1_as_escaped_utf8_for_the_log) {
    EXPECT_EQ(http_wire::latin1_for_log("GET /a HTTP/1.0"), "GET /a HTTP/1.0");
    EXPECT_EQ(http_wire::latin1_for_log("\xE9\xFF\xA0"), "\xC3\xA9\xC3\xBF\xC2\xA0");
    EXPECT_EQ(http_wire::latin1_for_log(std::string_view("\x00\r\n\x1b\x7f\x85\x9f", 7)),
              "\\x00\\x0d\\x0a\\x1b\\x7f\\x85\\x9f");
}

// A handler whose GET answer is given by the test and whose log is a list.
class RecordingHandler : public http_wire::RequestHandler {
  public:
    std::function<void(RecordingHandler&)> on_get;
    std::vector<std::string> log;
    bool fail_log = false;

    using RequestHandler::end_headers;
    using RequestHandler::flush;
    using RequestHandler::send_header;
    using RequestHandler::send_response;
    using RequestHandler::write;

  protected:
    void do_GET() override {
        if (on_get) {
            on_get(*this);
        } else {
            RequestHandler::do_GET();
        }
    }
    void log_message(std::string_view message) override {
        if (fail_log) throw std::system_error(ENOSPC, std::generic_category(), "log");
        log.emplace_back(message);
    }
};

// Sends `request` over a socket pair, runs the handler on the other end and returns what the
// peer received. The Date value is replaced by "<date>" after checking its form. An error
// leaving the handler is stored in `error` when given, else rethrown.
std::string serve_request(RecordingHandler& handler, std::string_view request,
                          std::string* error = nullptr) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == -1) throw std::runtime_error("socketpair");
    http_wire::Socket client(pair[0]), server(pair[1]);
    EXPECT_EQ(::write(client.get(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    ::shutdown(client.get(), SHUT_WR);
    try {
        handler.handle(server.get());
    } catch (const std::exception& failure) {
        if (!error) throw;
        *error = failure.what();
    }
    server.close();
    std::string received;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(client.get(), buffer, sizeof buffer)) > 0)
        received.append(buffer, static_cast<std::size_t>(got));
    static const std::regex date_line(
        "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
    return std::regex_replace(received, date_line, "\r\nDate: <date>\r\n");
}

void answer_404(RecordingHandler& handler) {
    handler.send_response(404);
    handler.end_headers();
}

void answer_200(RecordingHandler& handler) {
    handler.send_response(200);
    handler.send_header("Content-Type", "application/x-javascript");
    handler.send_header("Content-Length", "6");
    handler.end_headers();
    handler.write("cb(1);");
    handler.flush();
}

constexpr std::string_view HEAD_404 =
    "HTTP/1.0 404 Not Found\r\nServer: KelvoraHTTP/1.0\r\nDate: <date>\r\n\r\n";
constexpr std::string_view HEAD_200 =
    "HTTP/1.0 200 OK\r\nServer: KelvoraHTTP/1.0\r\nDate: <date>\r\n"
    "Content-Type: application/x-javascript\r\nContent-Length: 6\r\n\r\n";

TEST(http_wire, answers_through_the_response_operations) {
    struct Case {
        std::string name, request;
        void (*answer)(RecordingHandler&);
        std::string response;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"404",
         "GET /x HTTP/1.0\r\n\r\n",
         answer_404,
         std::string(HEAD_404),
         {"\"GET /x HTTP/1.0\" 404 -"}},
        {"200",
         "GET /x HTTP/1.0\r\n\r\n",
         answer_200,
         std::string(HEAD_200) + "cb(1);",
         {"\"GET /x HTTP/1.0\" 200 -"}},
        {"keep-alive asked",
         "GET /x HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
         answer_200,
         std::string(HEAD_200) + "cb(1);",
         {"\"GET /x HTTP/1.1\" 200 -"}},
        {"simple 200", "GET /x\r\n", answer_200, "cb(1);", {"\"GET /x\" 200 -"}},
        {"simple 404", "GET /x\r\n", answer_404, "", {"\"GET /x\" 404 -"}},
        {"escaped log",
         "GET /\x1b[2J\xE9 HTTP/1.0\r\n\r\n",
         answer_404,
         std::string(HEAD_404),
         {"\"GET /\\x1b[2J\xC3\xA9 HTTP/1.0\" 404 -"}},
        {"no request", "", answer_404, "", {}},
    };
    for (const auto& c : cases) {
        RecordingHandler handler;
        handler.on_get = c.answer;
        EXPECT_EQ(serve_request(handler, c.request), c.response) << c.name;
        EXPECT_EQ(handler.log, c.log) << c.name;
    }
}

TEST(http_wire, answers_other_methods_and_bad_heads_itself) {
    struct Case {
        std::string request, status;
        std::vector<std::string> log;
        bool page = true;
    };
    const Case cases[] = {
        {"HEAD /login/?callback=cb HTTP/1.0\r\n\r\n",
         "HTTP/1.0 501 Not Implemented",
         {"code 501, message Unsupported method ('HEAD')",
          "\"HEAD /login/?callback=cb HTTP/1.0\" 501 -"},
         false},
        {"POST /login/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.0 501 Not Implemented",
         {"code 501, message Unsupported method ('POST')", "\"POST /login/ HTTP/1.1\" 501 -"}},
        {"POST /login/\r\n",
         "HTTP/1.0 400 Bad Request",
         {"code 400, message Bad HTTP/0.9 request type ('POST')", "\"POST /login/\" 400 -"}},
        {"GET /x HTTP/2.0\r\n\r\n",
         "HTTP/1.0 505 HTTP Version Not Supported",
         {"code 505, message Invalid HTTP version (2.0)", "\"GET /x HTTP/2.0\" 505 -"}},
        {"GET /x HTTP/1.0\r\n" + headers(101) + "\r\n",
         "HTTP/1.0 431 Request Header Fields Too Large",
         {"code 431, message Too many headers", "\"GET /x HTTP/1.0\" 431 -"}},
        {"GET /" + std::string(http_wire::MAX_REQUEST_LINE, 'a') + " HTTP/1.0\r\n\r\n",
         "HTTP/1.0 414 URI Too Long",
         {"code 414, message URI Too Long", "\"\" 414 -"}},
    };
    for (const auto& c : cases) {
        RecordingHandler handler;
        const std::string response = serve_request(handler, c.request);
        const std::string name = c.request.substr(0, 30);
        EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status) << name;
        EXPECT_NE(response.find("\r\nServer: KelvoraHTTP/1.0\r\nDate: <date>\r\n"),
                  std::string::npos)
            << name;
        EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << name;
        const std::size_t body = response.find("\r\n\r\n") + 4;
        EXPECT_NE(response.find("\r\nContent-Length: "), std::string::npos) << name;
        EXPECT_EQ(response.size() > body, c.page) << name;
        EXPECT_EQ(handler.log, c.log) << name;
    }
}

TEST(http_wire, escapes_the_message_in_the_error_page) {
    RecordingHandler handler;
    const std::string response = serve_request(handler, "<b>&x /x HTTP/1.0\r\n\r\n");
    EXPECT_NE(response.find("Unsupported method ('&lt;b&gt;&amp;x')"), std::string::npos)
        << response;
    const std::size_t body = response.find("\r\n\r\n") + 4;
    EXPECT_NE(
        response.find("\r\nContent-Length: " + std::to_string(response.size() - body) + "\r\n"),
        std::string::npos);
}

TEST(http_wire, sends_nothing_when_the_access_line_cannot_be_logged) {
    for (const std::string request : {"GET /x HTTP/1.0\r\n\r\n", "HEAD /x HTTP/1.0\r\n\r\n"}) {
        RecordingHandler handler;
        handler.on_get = answer_200;
        handler.fail_log = true;
        std::string error;
        EXPECT_EQ(serve_request(handler, request, &error), "") << request;
        EXPECT_NE(error.find("No space left on device"), std::string::npos) << request;
    }
}

TEST(http_wire, starts_a_new_response_after_a_failed_one) {
    // A status set after an unsent one discards the unsent bytes.
    RecordingHandler handler;
    handler.on_get = [](RecordingHandler& h) {
        h.send_response(200);
        h.send_header("Content-Length", "6");
        h.send_response(500);
        h.end_headers();
    };
    EXPECT_EQ(
        serve_request(handler, "GET /x HTTP/1.0\r\n\r\n"),
        "HTTP/1.0 500 Internal Server Error\r\nServer: KelvoraHTTP/1.0\r\nDate: <date>\r\n\r\n");
    EXPECT_EQ(handler.log,
              (std::vector<std::string>{"\"GET /x HTTP/1.0\" 200 -", "\"GET /x HTTP/1.0\" 500 -"}));
}

// Connection threads: the handler of these tests answers 404, or throws for "/throw".
class ThreadHandler : public http_wire::RequestHandler {
  protected:
    void do_GET() override {
        if (request().target == "/throw") throw std::runtime_error("handler broke");
        send_response(404);
        end_headers();
    }
    void log_message(std::string_view) override {}
};

std::unique_ptr<http_wire::RequestHandler> make_thread_handler() {
    return std::make_unique<ThreadHandler>();
}

// Runs one request on a connection thread and returns what the peer got until it closed.
std::string exchange_on_thread(std::string_view request) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == -1) throw std::runtime_error("socketpair");
    http_wire::Socket client(pair[0]);
    http_wire::start_connection_thread(http_wire::Socket(pair[1]), make_thread_handler);
    EXPECT_EQ(::write(client.get(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    std::string received;
    char buffer[4096];
    while (true) {
        pollfd waiting{client.get(), POLLIN, 0};
        if (::poll(&waiting, 1, 10000) != 1) {
            ADD_FAILURE() << "connection not closed";
            break;
        }
        const ssize_t got = ::read(client.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

TEST(http_wire, closes_a_head_not_complete_by_the_deadline_without_a_response) {
    // A head that stops in the middle, and a peer that sends nothing: the peer keeps its
    // side open, so only the deadline (here already passed at the accept) ends the read.
    for (const std::string_view sent :
         {std::string_view("GET /login/?callback=cb HTTP/1.0\r\n"), std::string_view()}) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        http_wire::Socket client(pair[0]), server(pair[1]);
        ASSERT_EQ(::write(client.get(), sent.data(), sent.size()),
                  static_cast<ssize_t>(sent.size()));
        RecordingHandler handler;
        handler.handle(server.get(),
                       std::chrono::steady_clock::now() - http_wire::REQUEST_HEAD_DEADLINE);
        server.close();
        char byte;
        // Nothing comes back: the end of the stream, or a reset for the unread bytes.
        EXPECT_LE(::read(client.get(), &byte, 1), 0) << "sent: " << sent;
        EXPECT_EQ(handler.log, std::vector<std::string>{"request head not complete within 10 s: "
                                                        "connection closed without a response"})
            << "sent: " << sent;
    }
}

TEST(http_wire, connection_thread_answers_one_request_and_closes) {
    // The peer does not close its side: only the server's close ends the read. The thread
    // receives the head into a buffer of its own first; a head larger than that buffer
    // continues on the handler's reader.
    struct Case {
        std::string name, request, status_line;
    };
    const Case cases[] = {
        {"small head", "GET /x HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\n"},
        {"head beyond the buffer",
         "GET /x HTTP/1.0\r\nX-Big: " + std::string(20000, 'a') + "\r\n" + headers(50) + "\r\n",
         "HTTP/1.0 404 Not Found\r\n"},
        {"too many header lines",
         "GET /x HTTP/1.0\r\nX-Big: " + std::string(9000, 'a') + "\r\n" + headers(100),
         "HTTP/1.0 431 Request Header Fields Too Large\r\n"},
        {"request line too long", "GET /" + std::string(http_wire::MAX_REQUEST_LINE, 'a'),
         "HTTP/1.0 414 URI Too Long\r\n"},
    };
    for (const auto& c : cases) {
        const std::string received = exchange_on_thread(c.request);
        EXPECT_EQ(received.rfind(c.status_line, 0), 0u) << c.name << ": " << received.substr(0, 60);
    }
}

TEST(http_wire, connection_thread_reports_an_escaping_error_and_closes) {
    testing::internal::CaptureStderr();
    const std::string received = exchange_on_thread("GET /throw HTTP/1.0\r\n\r\n");
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(received, "");
    EXPECT_NE(reported.find("handler broke"), std::string::npos) << reported;
}
}  // namespace
