#include "http_head.h"
#include "http_wire.h"

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// `count` header lines.
std::string headers(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "X-H" + std::to_string(i) + ": v\r\n";
    return text;
}

TEST(http_wire, formats_imf_fixdates) {
    EXPECT_EQ(http_wire::http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_wire::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(http_wire::http_date(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT");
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
    return test_support::with_date_placeholder(received);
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
        {"GET /" + std::string(http_head::MAX_REQUEST_LINE, 'a') + " HTTP/1.0\r\n\r\n",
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
        if (request().target == "/big") {
            // More than any socket buffer holds: the send must wait for the peer.
            send_response(200);
            end_headers();
            write(std::string(4 << 20, 'x'));
            return;
        }
        send_response(404);
        end_headers();
    }
    void log_message(std::string_view) override {}
};

std::unique_ptr<http_wire::RequestHandler> make_thread_handler() {
    return std::make_unique<ThreadHandler>();
}

// Runs one request on a connection thread and returns what the peer got until it closed.
// `non_blocking`: the server's end is non-blocking, as accepted sockets are on BSD.
std::string exchange_on_thread(std::string_view request, bool non_blocking = false) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == -1) throw std::runtime_error("socketpair");
    http_wire::Socket client(pair[0]);
    if (non_blocking) ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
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
        {"request line too long", "GET /" + std::string(http_head::MAX_REQUEST_LINE, 'a'),
         "HTTP/1.0 414 URI Too Long\r\n"},
    };
    for (const auto& c : cases) {
        for (const bool non_blocking : {false, true}) {
            const std::string received = exchange_on_thread(c.request, non_blocking);
            EXPECT_EQ(received.rfind(c.status_line, 0), 0u)
                << c.name << (non_blocking ? ", non-blocking" : "") << ": "
                << received.substr(0, 60);
        }
    }
}

TEST(http_wire, connection_thread_sends_a_large_response_whole_on_any_socket) {
    for (const bool non_blocking : {false, true}) {
        const std::string received = exchange_on_thread("GET /big HTTP/1.0\r\n\r\n", non_blocking);
        const std::size_t body = received.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << "non-blocking: " << non_blocking;
        EXPECT_EQ(received.size() - body - 4, std::size_t{4} << 20)
            << "non-blocking: " << non_blocking;
    }
}

TEST(http_wire, connection_thread_reports_an_escaping_error_and_closes) {
    testing::internal::CaptureStderr();
    const std::string received = exchange_on_thread("GET /throw HTTP/1.0\r\n\r\n");
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(received, "");
    EXPECT_NE(reported.find("handler broke"), std::string::npos) << reported;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// The allocations of exhaust_memory end up here, so that no compiler drops them as unused.
void* volatile last_block = nullptr;

// Leaves the process no memory to allocate: no new mappings, and the heap filled.
void exhaust_memory() {
    const rlimit none{0, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &none);
    for (std::size_t size = std::size_t{1} << 20; size >= 8; size /= 2) {
        for (void* block = std::malloc(size); block != nullptr; block = std::malloc(size))
            last_block = block;
    }
}

TEST(http_wire, connection_thread_without_memory_costs_only_its_connection) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers' own allocators need memory to report";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == -1) std::_Exit(2);
            exhaust_memory();
            http_wire::start_connection_thread(http_wire::Socket(pair[1]), make_thread_handler);
            // The service goes on, and the peer sees its connection closed.
            char byte;
            std::_Exit(::read(pair[0], &byte, 1) == 0 ? 0 : 3);
        },
        testing::ExitedWithCode(0),
        "kelvorad: connection failed: cannot start a connection "
        "thread: out of memory");
}
}  // namespace
