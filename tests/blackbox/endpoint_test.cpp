// The login endpoint seen from outside: raw requests against the real binary, the responses
// byte for byte, the access and error lines in the log, the port plan and the listener's end.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "http_head.h"
#include "http_wire.h"
#include "test_support.h"

namespace {
using namespace std::chrono_literals;

using harness::Reply;

// Checks a 200 response for `callback` and returns its payload fields.
std::vector<std::string> check_jsonp_response(const std::string& response,
                                              std::string_view callback, bool simple = false) {
    std::string body = response;
    if (!simple) {
        static const std::regex head(
            "HTTP/1\\.0 200 OK\r\nServer: [!-~]+\r\nDate: <date>\r\n"
            "Content-Type: application/x-javascript\r\nContent-Length: (\\d+)\r\n\r\n");
        const std::string normalised = test_support::with_date_placeholder(response);
        std::smatch match;
        if (!std::regex_search(normalised, match, head, std::regex_constants::match_continuous)) {
            ADD_FAILURE() << "not a 200 response: " << response;
            return {};
        }
        body = match.suffix();
        EXPECT_EQ(std::stoul(match[1]), body.size());
    }
    static const std::regex jsonp("[A-Za-z0-9_$.]+\\(\"[A-Za-z0-9+/]+=*\"\\);");
    EXPECT_TRUE(std::regex_match(body, jsonp)) << body;
    EXPECT_EQ(body.substr(0, callback.size() + 1), std::string(callback) + "(");
    const std::vector<std::string> fields =
        test_support::payload_fields(test_support::decode_payload(body, callback));
    EXPECT_EQ(fields.size(), 6u) << body;
    if (fields.size() != 6) return fields;
    EXPECT_TRUE(std::regex_match(fields[0], std::regex("[0-9a-f]{32}"))) << fields[0];
    EXPECT_TRUE(std::regex_match(fields[1], std::regex("[0-9a-f:]{17}"))) << fields[1];
    EXPECT_FALSE(fields[2].empty());
    EXPECT_EQ(fields[3], "2.3.0");
    EXPECT_TRUE(
        std::regex_match(fields[4], std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
        << fields[4];
    const int seconds = std::stoi(fields[4].substr(17));
    EXPECT_EQ(fields[5], std::to_string(seconds % 7 + 1));
    return fields;
}

TEST(endpoint, answers_requests_by_the_table) {
    harness::Service service({.fake_set = "laptop"});
    const int port = harness::start_serving(service);

    enum class Expect { jsonp, not_found, simple_jsonp, nothing, error };
    struct Case {
        std::string request;
        Expect expect;
        std::string callback = "cb";   // the payload's callback, for the jsonp kinds
        std::string status_line = "";  // for Expect::error
        std::string error_line = "";   // logged before the access line, for Expect::error
        bool page = true;              // an error page follows the head, for Expect::error
    };
    const std::string NOT_FOUND =
        "HTTP/1.0 404 Not Found\r\nServer: KelvoraHTTP/1.0\r\nDate: <date>\r\n\r\n";
    std::string too_many_headers;
    for (std::size_t i = 0; i <= http_head::MAX_HEADER_LINES; ++i) too_many_headers += "X: y\r\n";
    const Case cases[] = {
        {"GET /login/?callback=cb HTTP/1.0\r\n\r\n", Expect::jsonp},
        {"GET /login?callback=cb HTTP/1.0\r\n\r\n", Expect::jsonp},
        {"GET /login///?callback=cb HTTP/1.0\r\n\r\n", Expect::jsonp},
        {"GET //login/?callback=cb HTTP/1.0\r\n\r\n", Expect::jsonp},
        {"GET /login/;x?callback=cb HTTP/1.0\r\n\r\n", Expect::jsonp},
        {"GET /login/?callback=cb#top HTTP/1.0\r\n\r\n", Expect::jsonp},
        {"GET /login/?callback=&callback=cb HTTP/1.0\r\n\r\n", Expect::jsonp},
        {"GET /login/?callback&callback=cb HTTP/1.0\r\n\r\n", Expect::jsonp},
        {"GET /login/?callback=cb&callback=other HTTP/1.0\r\n\r\n", Expect::jsonp},
        {"GET /login/?callback=%63b HTTP/1.0\r\n\r\n", Expect::jsonp},
        {"GET /login/?x=1&callback=jQuery_1.x$ HTTP/1.0\r\n\r\n", Expect::jsonp, "jQuery_1.x$"},
        {"GET http://127.0.0.1:55550/login/?callback=cb HTTP/1.0\r\n\r\n", Expect::jsonp},
        {"GET /login/?callback=cb HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n",
         Expect::jsonp},
        {"GET /login/?callback=cb\r\n", Expect::simple_jsonp},
        {"GET /login/?callback=a+b\r\n", Expect::nothing},
        {"GET /Login/?callback=cb HTTP/1.0\r\n\r\n", Expect::not_found},
        {"GET /login/x?callback=cb HTTP/1.0\r\n\r\n", Expect::not_found},
        {"GET /?callback=cb HTTP/1.0\r\n\r\n", Expect::not_found},
        {"GET /%6Cogin/?callback=cb HTTP/1.0\r\n\r\n", Expect::not_found},
        {"GET /login/ HTTP/1.0\r\n\r\n", Expect::not_found},
        {"GET /login/?callback= HTTP/1.0\r\n\r\n", Expect::not_found},
        {"GET /login/?callback HTTP/1.0\r\n\r\n", Expect::not_found},
        {"GET /login/?Callback=cb HTTP/1.0\r\n\r\n", Expect::not_found},
        {"GET /login/?callback=a+b HTTP/1.0\r\n\r\n", Expect::not_found},
        {"GET /login/?callback=a%28 HTTP/1.0\r\n\r\n", Expect::not_found},
        {"GET /login/?callback=%C3%A9 HTTP/1.0\r\n\r\n", Expect::not_found},
        {"GET /login/?callback=\xE9 HTTP/1.0\r\n\r\n", Expect::not_found},
        {"GET http://other.test/?callback=cb HTTP/1.0\r\n\r\n", Expect::not_found},
        {"HEAD /login/?callback=cb HTTP/1.0\r\n\r\n", Expect::error, "",
         "HTTP/1.0 501 Not Implemented", "code 501, message Unsupported method ('HEAD')", false},
        {"POST /login/ HTTP/1.0\r\nContent-Length: 0\r\n\r\n", Expect::error, "",
         "HTTP/1.0 501 Not Implemented", "code 501, message Unsupported method ('POST')"},
        {"POST /login/\r\n", Expect::error, "", "HTTP/1.0 400 Bad Request",
         "code 400, message Bad HTTP/0.9 request type ('POST')"},
        {"GET /login/?callback=cb HTTP/2.0\r\n\r\n", Expect::error, "",
         "HTTP/1.0 505 HTTP Version Not Supported", "code 505, message Invalid HTTP version (2.0)"},
        {"GET /login/?callback=cb HTTP/1\r\n\r\n", Expect::error, "", "HTTP/1.0 400 Bad Request",
         "code 400, message Bad request version ('HTTP/1')"},
        {"GET /login/?callback=cb HTTP/1.0\r\n" + too_many_headers + "\r\n", Expect::error, "",
         "HTTP/1.0 431 Request Header Fields Too Large", "code 431, message Too many headers"},
    };

    std::vector<std::string> expected_log;
    for (const auto& c : cases) {
        const std::string name = c.request.substr(0, c.request.find('\n'));
        const Reply reply = harness::send_request(port, c.request);
        EXPECT_TRUE(reply.closed) << name;
        const std::string response = test_support::with_date_placeholder(reply.bytes);
        std::string status = "200";
        switch (c.expect) {
            case Expect::jsonp:
                check_jsonp_response(reply.bytes, c.callback);
                break;
            case Expect::simple_jsonp:
                check_jsonp_response(reply.bytes, c.callback, true);
                break;
            case Expect::not_found:
                EXPECT_EQ(response, NOT_FOUND) << name;
                status = "404";
                break;
            case Expect::nothing:
                EXPECT_EQ(response, "") << name;
                status = "404";
                break;
            case Expect::error: {
                EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status_line) << name;
                EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << name;
                const std::size_t body = response.find("\r\n\r\n") + 4;
                EXPECT_EQ(response.size() > body, c.page) << name;
                status = c.status_line.substr(9, 3);
                expected_log.push_back("[http] " + c.error_line);
                break;
            }
        }
        const std::string line = c.request.substr(0, c.request.find_first_of("\r\n"));
        expected_log.push_back("[http] \"" + http_head::latin1_for_log(line) + "\" " + status +
                               " -");
    }

    EXPECT_EQ(harness::http_messages(service), expected_log);
    // Spot checks of the log's own bytes: Latin-1 arrives as UTF-8.
    EXPECT_NE(service.log_text().find("[http] \"GET /login/?callback=\xC3\xA9 HTTP/1.0\" 404 -"),
              std::string::npos);
    EXPECT_NE(service.log_text().find(harness::LOGIN_ANSWERED), std::string::npos);
    EXPECT_FALSE(service.wait_exit(0ms)) << "the service ended";
}

TEST(endpoint, sends_the_fingerprint_of_the_machine) {
    harness::Service service({.fake_set = "desktop"});
    const int port = harness::start_serving(service);
    const Reply reply = harness::send_request(port, harness::LOGIN);
    const auto fields = check_jsonp_response(reply.bytes, "cb");
    ASSERT_EQ(fields.size(), 6u);
    // The digest, MAC and UUID are those that start-up logged.
    const std::string log = service.log_text();
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NE(log.find(fields[i]), std::string::npos) << fields[i];
    // The desktop's pair: a 17-character MAC text and a 36-character UUID, for which the body
    // has 163 bytes with "cb".
    EXPECT_EQ(fields[1], "f2:8d:c1:55:0a:93");
    EXPECT_EQ(fields[2], "8A4C0E12-3B7F-5D29-9E61-F4C2B8D03A57");
    EXPECT_EQ(reply.bytes.size() - reply.bytes.find("\r\n\r\n") - 4, 163u);
}

TEST(endpoint, cuts_a_request_whose_target_has_a_malformed_host) {
    harness::Service service({.fake_set = "laptop"});
    const int port = harness::start_serving(service);
    const Reply reply =
        harness::send_request(port, "GET http://[::1/login/?callback=cb HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_TRUE(harness::http_messages(service).empty());
    // The service goes on serving.
    check_jsonp_response(harness::send_request(port, harness::LOGIN).bytes, "cb");
    ASSERT_TRUE(service.stop());
    EXPECT_NE(service.stderr_text().find("invalid IPv6 host"), std::string::npos)
        << service.stderr_text();
}

TEST(endpoint, answers_500_when_the_fingerprint_has_no_values) {
    harness::Service service({.fake_set = "laptop"});
    // The code file's directory is occupied by a file, so generation fails.
    const std::string library = service.home() + "/Library";
    std::filesystem::create_directories(library + "/Application Support");
    harness::give_to_service_user(service, library + "/Application Support");
    std::ofstream(service.app_support_dir()) << "occupied";
    const int port = harness::start_serving(service);

    const std::string SERVER_ERROR =
        "HTTP/1.0 500 Internal Server Error\r\nServer: KelvoraHTTP/1.0\r\nDate: <date>\r\n\r\n";
    const auto reply = harness::send_request(port, harness::LOGIN);
    EXPECT_EQ(test_support::with_date_placeholder(reply.bytes), SERVER_ERROR);
    EXPECT_EQ(harness::send_request(port, "GET /login/?callback=cb\r\n").bytes, "");
    EXPECT_EQ(harness::send_request(port, "GET /other HTTP/1.0\r\n\r\n").bytes.substr(0, 22),
              "HTTP/1.0 404 Not Found");
    EXPECT_EQ(harness::http_messages(service),
              (std::vector<std::string>{"[http] \"GET /login/?callback=cb HTTP/1.0\" 500 -",
                                        "[http] \"GET /login/?callback=cb\" 500 -",
                                        "[http] \"GET /other HTTP/1.0\" 404 -"}));
}

TEST(endpoint, survives_peers_that_vanish) {
    harness::Service service({.fake_set = "laptop"});
    const int port = harness::start_serving(service);
    // Bounded: the listen backlog of 5 makes bursts of connections wait for SYN retries.
    for (int round = 0; round < 10; ++round) {
        // A full request, then a reset instead of reading the response.
        http_wire::Socket connection = harness::connect_loopback(port);
        ASSERT_EQ(::send(connection.get(), harness::LOGIN.data(), harness::LOGIN.size(), 0),
                  static_cast<ssize_t>(harness::LOGIN.size()));
        const linger reset{1, 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        connection.close();
        // Half a request line, then gone; and a connection that sends nothing at all.
        http_wire::Socket partial = harness::connect_loopback(port);
        ::send(partial.get(), "GET /log", 8, 0);
        partial.close();
        harness::connect_loopback(port).close();
    }
    check_jsonp_response(harness::send_request(port, harness::LOGIN).bytes, "cb");
    EXPECT_FALSE(service.wait_exit(0ms)) << "the service ended";
}

TEST(endpoint, answers_many_concurrent_requests_with_whole_log_entries) {
    harness::Service service({.fake_set = "laptop"});
    const int port = harness::start_serving(service);
    constexpr int CLIENTS = 30, REQUESTS_EACH = 10;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < CLIENTS; ++client) {
        clients.emplace_back([&answered, port] {
            for (int i = 0; i < REQUESTS_EACH; ++i) {
                try {
                    const Reply reply = harness::send_request(port, harness::LOGIN);
                    if (reply.closed && reply.bytes.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 &&
                        reply.bytes.size() > 200)
                        ++answered;
                } catch (const std::exception&) {
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), CLIENTS * REQUESTS_EACH);
    const auto messages = harness::http_messages(service);
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(CLIENTS * REQUESTS_EACH));
    const auto whole = std::count(messages.begin(), messages.end(), harness::LOGIN_ANSWERED);
    EXPECT_EQ(whole, CLIENTS * REQUESTS_EACH);
}

TEST(endpoint, stop_signal_closes_the_listener) {
    harness::Service service({.fake_set = "laptop"});
    const int port = harness::start_serving(service);
    check_jsonp_response(harness::send_request(port, harness::LOGIN).bytes, "cb");
    ASSERT_TRUE(service.stop());
    const std::vector<std::string> ending = {harness::STOPPING_BANNER, harness::STOPPED_BANNER};
    EXPECT_EQ(harness::last_messages(service.log_text(), ending.size()), ending);
    try {
        harness::connect_loopback(port);
        ADD_FAILURE() << "the listener still accepts connections";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::connection_refused) << error.what();
    }
}

// Holds TCP ports on all IPv4 interfaces, as another program would.
class PortHolder {
  public:
    explicit PortHolder(int port) : _socket(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == -1 ||
            ::listen(_socket.get(), 1) == -1)
            throw std::runtime_error("cannot hold port " + std::to_string(port) + ": " +
                                     std::strerror(errno));
    }

  private:
    http_wire::Socket _socket;
};

TEST(endpoint, takes_the_first_free_candidate_port) {
    struct Case {
        std::vector<int> held;
        int port;
    };
    const Case cases[] = {
        {{}, 55550},
        {{55550}, 55580},
        {{55550, 55580}, 55610},
        {{55580}, 55550},
        {{55550, 55580, 55610}, 55640},
    };
    for (const auto& c : cases) {
        if (!harness::fresh_network())
            GTEST_SKIP() << "needs root for a network namespace of its own";
        std::vector<std::unique_ptr<PortHolder>> holders;
        for (const int port : c.held) holders.push_back(std::make_unique<PortHolder>(port));
        harness::Service service({.fake_set = "laptop"});
        const int port = harness::start_serving(service);
        EXPECT_EQ(port, c.port);
        check_jsonp_response(harness::send_request(port, harness::LOGIN).bytes, "cb");
    }
}

TEST(endpoint, fails_start_up_when_every_port_is_held) {
    if (!harness::fresh_network()) GTEST_SKIP() << "needs root for a network namespace of its own";
    std::vector<std::unique_ptr<PortHolder>> holders;
    for (const int port : {55550, 55580, 55610, 55640})
        holders.push_back(std::make_unique<PortHolder>(port));
    harness::Service service({.fake_set = "laptop"});
    service.start();
    ASSERT_TRUE(harness::exited_with_status_zero(service.wait_exit()));
    const std::vector<std::string> ending = {
        "[port]:55640",
        "[Main Exception_]:bind 0.0.0.0:55640: " + std::generic_category().message(EADDRINUSE),
        harness::END_BANNER};
    EXPECT_EQ(harness::last_messages(service.log_text(), ending.size()), ending);
    const auto messages = harness::log_messages(service.log_text());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), harness::STARTED_BANNER), 0);
    EXPECT_EQ(service.stderr_text(), "");
}
}  // namespace
