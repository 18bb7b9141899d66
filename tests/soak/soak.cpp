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
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "http_wire.h"

namespace {
using namespace std::chrono_literals;

const std::string STARTED =
    "=========================【SimpleHTTPServer started】=========================";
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

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd == -1 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
        if (fd != -1) ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request and reads the reply; true when the expected status line came back and
// the service closed the connection.
bool run_request(int port, const Request& request) {
    const http_wire::Socket connection(connect_loopback(port));
    if (!connection) return false;
    if (::send(connection.get(), request.bytes.data(), request.bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.bytes.size()))
        return false;
    if (request.reset) {
        const linger reset{1, 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        return false;
    }
    std::string reply;
    char buffer[4096];
    for (;;) {
        pollfd waiting{connection.get(), POLLIN, 0};
        if (::poll(&waiting, 1, 10000) != 1) return false;
        const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (got < 0) return false;
        if (got == 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    return reply.rfind(request.status_line, 0) == 0;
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
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

TEST(soak, sustained_load_leaves_no_leak_and_a_whole_log) {
    const long seconds = soak_seconds();
    harness::Service service({.fake_set = "laptop"});
    service.start();
    ASSERT_TRUE(service.wait_for_log(STARTED, 30s)) << service.log_text();
    const auto started_log = harness::log_messages(service.log_text());
    const auto started = std::find(started_log.begin(), started_log.end(), STARTED);
    const int port = std::stoi((started - 1)->substr(std::string("[port]:").size()));
    ASSERT_TRUE(harness::Service::wait_for_port(port));
    const pid_t pid = service.pid();

    // Threads before any request: the main thread, and a sanitizer's own where there is one.
    const long idle_threads = status_value(pid, "Threads");
    std::vector<long> answered(KINDS, 0);
    load(port, 1s, answered);  // warm-up: thread stacks and allocator arenas come into use
    ASSERT_TRUE(wait_until([&] { return status_value(pid, "Threads") <= idle_threads; }, 30s))
        << status_value(pid, "Threads") << " threads after the warm-up";
    const long idle_rss = status_value(pid, "VmRSS");

    load(port, std::chrono::seconds(seconds / 2), answered);
    ASSERT_TRUE(wait_until([&] { return status_value(pid, "Threads") <= idle_threads; }, 30s));
    const long half_rss = status_value(pid, "VmRSS");
    load(port, std::chrono::seconds(seconds - seconds / 2), answered);
    EXPECT_TRUE(wait_until([&] { return status_value(pid, "Threads") <= idle_threads; }, 30s))
        << status_value(pid, "Threads") << " threads, " << idle_threads << " at idle";
    const long end_rss = status_value(pid, "VmRSS");
    std::cout << "[ soak     ] " << seconds << " s, " << CLIENTS << " clients: " << answered[0]
              << " logins, " << answered[1] << " 404, " << answered[2] << " 501 answered; RSS "
              << idle_rss << " kB idle, " << half_rss << " kB after the first half, " << end_rss
              << " kB after the second\n";
    EXPECT_GT(answered[0], 0);
    EXPECT_LE(end_rss - half_rss, RSS_GROWTH_LIMIT_KIB)
        << "resident size grew from " << half_rss << " kB to " << end_rss << " kB";

    service.signal(SIGTERM);
    const auto status = service.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    const auto messages = harness::log_messages(service.log_text());
    for (const auto& message : messages)
        ASSERT_EQ(message.rfind("<incomplete entry", 0), std::string::npos) << message;
    for (std::size_t kind = 0; kind < KINDS; ++kind) {
        if (REQUESTS[kind].access_line.empty()) continue;
        EXPECT_EQ(std::count(messages.begin(), messages.end(), REQUESTS[kind].access_line),
                  answered[kind])
            << REQUESTS[kind].access_line;
    }
    const std::string errors = service.stderr_text();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors.substr(0, 4000);
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors.substr(0, 4000);
}
}  // namespace
