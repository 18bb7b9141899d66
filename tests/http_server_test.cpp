#include "http_server.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base64.h"
#include "test_support.h"

namespace {
constexpr std::string_view MD5 = "0123456789abcdef0123456789abcdef";
constexpr std::string_view MAC = "02:00:00:00:00:01";
constexpr std::string_view UUID = "00000000-0000-0000-0000-000000000001";
constexpr std::time_t MINUTE = 1704164640;  // 2024-01-02 03:04:00 UTC

using test_support::decode_payload;

TEST(http_server, builds_the_worked_example_byte_for_byte) {
    const std::string response = http_server::_jsonp_at("cb", MINUTE + 5, MD5, MAC, UUID);
    EXPECT_EQ(
        response,
        "cb(\"KissLS4vMDEyM1tcXV5fYCorLC0uLzAxMjNbXF1eX2AeKiw0Kio0Kio0Kio0Kio0KiseKioqKioqKion"
        "KioqKicqKioqJyoqKionKioqKioqKioqKiorHiwoLSgqHiwqLC4nKisnKiwaKi00Ki40Ki8eNg==\");");
    EXPECT_EQ(response.size(), 163u);
    EXPECT_EQ(decode_payload(response, "cb"),
              "0123456789abcdef0123456789abcdef$02:00:00:00:00:01$"
              "00000000-0000-0000-0000-000000000001$2.3.0$2024-01-02 03:04:05$6");
}

TEST(http_server, seeds_come_from_the_seconds_of_the_one_clock_reading) {
    struct Case {
        int second;
        char digit;
    };
    const Case cases[] = {{0, '1'}, {5, '6'}, {6, '7'}, {7, '1'}, {14, '1'}, {56, '1'}, {59, '4'}};
    for (const auto& c : cases) {
        const std::string payload =
            decode_payload(http_server::_jsonp_at("cb", MINUTE + c.second, MD5, MAC, UUID), "cb");
        char time_field[20];
        std::snprintf(time_field, sizeof time_field, "2024-01-02 03:04:%02d", c.second);
        EXPECT_EQ(payload.substr(payload.size() - 21), std::string(time_field) + "$" + c.digit)
            << "second " << c.second;
    }
}

TEST(http_server, round_trips_any_shiftable_values) {
    struct Case {
        std::string_view mac, uuid;
    };
    const Case cases[] = {
        {"", UUID},
        {MAC, ""},
        {"", ""},
        {MAC, "\xC3\xA9\xF0\x9F\x98\x80"},  // U+00E9 and U+1F600
        {"\x07", "\xEE\x80\x87"},           // U+0007 and U+E007 are just shiftable by 7
        {"$", "\xED\x9F\xBF"},              // U+D7FF stays below the surrogates
    };
    for (const auto& c : cases) {
        const std::string expected = std::string(MD5) + "$" + std::string(c.mac) + "$" +
                                     std::string(c.uuid) + "$2.3.0$2024-01-02 03:04:06$7";
        EXPECT_EQ(decode_payload(http_server::_jsonp_at("a.b$_9", MINUTE + 6, MD5, c.mac, c.uuid),
                                 "a.b$_9"),
                  expected)
            << "mac " << c.mac << ", uuid " << c.uuid;
    }
}

TEST(http_server, fails_for_values_that_cannot_be_shifted) {
    struct Case {
        std::string_view uuid;
        int second;
    };
    const Case cases[] = {
        {std::string_view("\x00", 1), 0},  // U+0000 - 1 is below zero
        {"\x06", 6},                       // U+0006 - 7
        {"\xEE\x80\x86", 6},               // U+E006 - 7 is a surrogate
        {"\xEE\x80\x80", 0},               // U+E000 - 1 is a surrogate
        {"\xFF", 0},                       // not UTF-8 at all
    };
    for (const auto& c : cases)
        EXPECT_THROW(http_server::_jsonp_at("cb", MINUTE + c.second, MD5, MAC, c.uuid),
                     std::runtime_error)
            << "second " << c.second;
}

TEST(http_server, differs_only_where_it_must) {
    const std::string first = http_server::_jsonp_at("cb", MINUTE + 1, MD5, MAC, UUID);
    EXPECT_EQ(first, http_server::_jsonp_at("cb", MINUTE + 1, MD5, MAC, UUID));
    // Seeds 2 and 3 (seconds 1 and 9): every character differs, the seed digit too.
    const std::string bytes1 = base64::decode_tolerant(first.substr(4, first.size() - 7));
    const std::string later = http_server::_jsonp_at("cb", MINUTE + 9, MD5, MAC, UUID);
    const std::string bytes2 = base64::decode_tolerant(later.substr(4, later.size() - 7));
    ASSERT_EQ(bytes1.size(), bytes2.size());
    for (std::size_t i = 0; i < bytes1.size(); ++i)
        EXPECT_NE(bytes1[i], bytes2[i]) << "position " << i;
}

TEST(http_server, recognises_the_login_path) {
    struct Case {
        std::string_view path;
        bool login;
    };
    const Case cases[] = {{"/login/", true},  {"/login", true},    {"/login///", true},
                          {"/Login/", false}, {"/login/x", false}, {"/", false},
                          {"", false},        {"login", false},    {"/%6Cogin/", false},
                          {"//login", false}, {"/login/ ", false}};
    for (const auto& c : cases)
        EXPECT_EQ(http_server::_is_login_path(c.path), c.login) << "path: " << c.path;
}

TEST(http_server, accepts_only_plain_callback_names) {
    struct Case {
        std::string_view name;
        bool accepted;
    };
    const Case cases[] = {
        {"cb", true},   {"jQuery_1.x$", true}, {"A.Z.a.z.0.9", true}, {"", false},
        {"a b", false}, {"a(", false},         {"a-b", false},        {"\xC3\xA9", false},
        {"a;", false},  {"a\n", false},        {"a%", false},         {"\xEF\xBF\xBD", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http_server::_is_accepted_callback(c.name), c.accepted) << "name: " << c.name;
}

TEST(http_server, stop_requested_before_start_creates_no_listener) {
    // Neither start nor stop reaches the log here, so nothing touches the file system.
    http_server::SimpleHTTPServer server;
    server.request_stop();
    server.request_stop();
    server.start();
    EXPECT_FALSE(server.port());
    server.stop();
    EXPECT_FALSE(server.port());
}

TEST(http_server, port_probe_sees_a_bound_port_as_taken) {
    http_wire::Socket holder(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(holder);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    EXPECT_FALSE(http_server::_check_port_available(port));
    holder.close();
    EXPECT_TRUE(http_server::_check_port_available(port));
}
}  // namespace
