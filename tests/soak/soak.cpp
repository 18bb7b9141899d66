// Sustained load on the real binary for SOAK_SECONDS (default 30): several clients send a
// mix of login requests, other paths, other methods and resets, in two equal halves. Then
// the thread count must be back at its idle level, the resident size must not have grown
// from the first half to the second, every answered request must have exactly one access
// line, and every log entry must be whole.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "http_wire.h"

namespace {
using namespace std::chrono_literals;

constexpr int CLIENTS = 8;
// Bounds of one half, whichever comes first: its share of SOAK_SECONDS, or this many
// requests per client.
constexpr long MAX_REQUESTS_PER_CLIENT = 200000;
// Growth of the resident size allowed from the end of the first half to the end of the
// second: allocator noise, not a leak of one allocation per request.
constexpr long RSS_GROWTH_LIMIT_KIB = 4096;

struct Request {
    std::string bytes;
    std::string access_line;  // the one access line of an answered request
    std::string status_line;
    bool reset;  // the client resets the connection right after sending
};

const Request REQUESTS[] = {
    {"GET /login/?callback=cb HTTP/1.0\r\n\r\n",
     "[http] \"GET /login/?callback=cb HTTP/1.0\" 200 -", "HTTP/1.0 200 OK\r\n", false},
    {"GET /other HTTP/1.0\r\n\r\n", "[http] \"GET /other HTTP/1.0\" 404 -",
     "HTTP/1.0 404 Not Found\r\n", false},
    {"HEAD /login/ HTTP/1.0\r\n\r\n", "[http] \"HEAD /login/ HTTP/1.0\" 501 -",
     "HTTP/1.0 501 Not Implemented\r\n", false},
    {"GET /login/?callback=gone HTTP/1.0\r\n\r\n", "", "", true},
};
constexpr std::size_t KINDS = sizeof REQUESTS / sizeof REQUESTS[0];

long soak_seconds() {
    const char* text = std::getenv("SOAK_SECONDS");
    const long seconds = text ? std::atol(text) : 30;
    return std::clamp(seconds, 2L, 3600L);
}

// Sends one request and reads the reply; true when the expected status line came back and
// the service closed the connection. A connection the service cannot take counts as not
// answered.
bool run_request(int port, const Request& request) {
    try {
        const http_wire::Socket connection = harness::connect_loopback(port);
        if (!harness::send_all(connection.get(), request.bytes)) return false;
        if (request.reset) {
            const linger reset{1, 0};
            ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            return false;
        }
        const harness::Reply reply = harness::read_reply(connection.get());
        return reply.closed && reply.bytes.rfind(request.status_line, 0) == 0;
    } catch (const std::system_error&) {
        return false;
    }
}

// Load from CLIENTS threads for `duration`; adds the answered requests of each kind.
void load(int port, std::chrono::seconds duration, std::vector<long>& answered) {
    std::vector<std::vector<long>> counts(CLIENTS, std::vector<long>(KINDS, 0));
    std::vector<std::thread> clients;
    const auto end = std::chrono::steady_clock::now() + duration;
    for (int client = 0; client < CLIENTS; ++client) {
        clients.emplace_back([&, client] {
            for (long i = 0; i < MAX_REQUESTS_PER_CLIENT && std::chrono::steady_clock::now() < end;
                 ++i) {
                // Mostly login requests, the other kinds now and then.
                const std::size_t kind = i % 10 < 7 ? 0 : static_cast<std::size_t>(i % 10 - 6);
                if (run_request(port, REQUESTS[kind]))
                    ++counts[static_cast<std::size_t>(client)][kind];
            }
        });
    }
    for (auto& client : clients) client.join();
    for (const auto& client_counts : counts)
        for (std::size_t kind = 0; kind < KINDS; ++kind) answered[kind] += client_counts[kind];
}

long status_value(pid_t pid, const std::string& key) {
    std::istringstream lines(harness::read_bytes("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

TEST(soak, sustained_load_leaves_no_leak_and_a_whole_log) {
    const long seconds = soak_seconds();
    harness::Service service({.fake_set = "laptop"});
    const int port = harness::start_serving(service);
    const pid_t pid = service.pid();

    // Threads before any request: the main thread, and a sanitizer's own where there is one.
    const long idle_threads = status_value(pid, "Threads");
    std::vector<long> answered(KINDS, 0);
    load(port, 1s, answered);  // warm-up: thread stacks and allocator arenas come into use
    ASSERT_TRUE(
        harness::wait_until([&] { return status_value(pid, "Threads") <= idle_threads; }, 30s))
        << status_value(pid, "Threads") << " threads after the warm-up";
    const long idle_rss = status_value(pid, "VmRSS");

    load(port, std::chrono::seconds(seconds / 2), answered);
    ASSERT_TRUE(
        harness::wait_until([&] { return status_value(pid, "Threads") <= idle_threads; }, 30s));
    const long half_rss = status_value(pid, "VmRSS");
    load(port, std::chrono::seconds(seconds - seconds / 2), answered);
    EXPECT_TRUE(
        harness::wait_until([&] { return status_value(pid, "Threads") <= idle_threads; }, 30s))
        << status_value(pid, "Threads") << " threads, " << idle_threads << " at idle";
    const long end_rss = status_value(pid, "VmRSS");
    std::cout << "[ soak     ] " << seconds << " s, " << CLIENTS << " clients: " << answered[0]
              << " logins, " << answered[1] << " 404, " << answered[2] << " 501 answered; RSS "
              << idle_rss << " kB idle, " << half_rss << " kB after the first half, " << end_rss
              << " kB after the second\n";
    EXPECT_GT(answered[0], 0);
    EXPECT_LE(end_rss - half_rss, RSS_GROWTH_LIMIT_KIB)
        << "resident size grew from " << half_rss << " kB to " << end_rss << " kB";

    ASSERT_TRUE(service.stop(SIGTERM, 30s));

    ASSERT_TRUE(harness::whole_log_and_no_report(service));
    const auto messages = harness::log_messages(service.log_text());
    for (std::size_t kind = 0; kind < KINDS; ++kind) {
        if (REQUESTS[kind].access_line.empty()) continue;
        EXPECT_EQ(std::count(messages.begin(), messages.end(), REQUESTS[kind].access_line),
                  answered[kind])
            << REQUESTS[kind].access_line;
    }
}
}  // namespace
