// Hostile and broken peers against the real binary: idle connections beyond the descriptor
// limit, a peer that drips its request head, garbage, huge lines, resets, and a burst of
// stop signals while serving. The service must stay responsive, cheap and whole.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "http_wire.h"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string TIMED_OUT =
    "[http] request head not complete within 10 s: connection closed without a response";

using harness::Reply;

bool answered_200(const Reply& reply) {
    return reply.closed && reply.bytes.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 &&
           reply.bytes.find("\r\n\r\ncb(\"") != std::string::npos;
}

std::string proc_file(pid_t pid, const std::string& name) {
    return harness::read_bytes("/proc/" + std::to_string(pid) + "/" + name);
}

// User plus system CPU time of the process so far.
double cpu_seconds(pid_t pid) {
    const std::string stat = proc_file(pid, "stat");
    // Fields after the command name in parentheses; utime and stime are the 14th and 15th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The number of open descriptors of the process, or of its sockets only.
std::size_t count_descriptors(pid_t pid, bool sockets_only) {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code unreadable;
        const std::string target = fs::read_symlink(it->path(), unreadable).string();
        if (!sockets_only || target.rfind("socket:", 0) == 0) ++count;
    }
    return count;
}
std::size_t open_descriptors(pid_t pid) {
    return count_descriptors(pid, false);
}
std::size_t open_sockets(pid_t pid) {
    return count_descriptors(pid, true);
}

// The soft and hard "Max open files" of the process, as /proc shows them.
std::string open_files_limits(pid_t pid) {
    std::istringstream lines(proc_file(pid, "limits"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream words(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        words >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

TEST(reliability, raises_a_low_soft_descriptor_limit_to_the_hard_one) {
    harness::Service service({.fake_set = "laptop", .open_files_limit = {{32, 96}}});
    const int port = harness::start_serving(service);
    EXPECT_EQ(open_files_limits(service.pid()), "96 96");
    // More connections at once than the soft limit it was given.
    std::vector<http_wire::Socket> idle;
    for (int i = 0; i < 48; ++i) idle.push_back(harness::connect_loopback(port));
    EXPECT_TRUE(harness::wait_until([&] { return open_descriptors(service.pid()) > 48; }, 10s))
        << open_descriptors(service.pid());
    EXPECT_TRUE(answered_200(harness::send_request(port, harness::LOGIN)));
    EXPECT_TRUE(harness::whole_log_and_no_report(service));
}

TEST(reliability, idle_peers_beyond_the_descriptor_limit_neither_spin_nor_lock_out_requests) {
    constexpr std::size_t LIMIT = 40;
    harness::Service service({.fake_set = "laptop", .open_files_limit = {{LIMIT, LIMIT}}});
    const int port = harness::start_serving(service);

    // As many idle connections as the service has descriptors left, and two more that wait
    // in the listen queue.
    ASSERT_TRUE(harness::wait_until([&] { return open_sockets(service.pid()) == 1; }, 10s))
        << "the listener should be the only socket";
    const std::size_t in_use = open_descriptors(service.pid());
    ASSERT_LT(in_use, LIMIT);
    std::vector<http_wire::Socket> idle;
    for (std::size_t i = 0; i < LIMIT - in_use + 2; ++i)
        idle.push_back(harness::connect_loopback(port));
    ASSERT_TRUE(harness::wait_until([&] { return open_descriptors(service.pid()) >= LIMIT; }, 10s))
        << open_descriptors(service.pid()) << " descriptors open";

    // Out of descriptors with connections pending: the serve loop must not spin.
    const double cpu_before = cpu_seconds(service.pid());
    std::this_thread::sleep_for(3s);
    const double cpu_used = cpu_seconds(service.pid()) - cpu_before;
    EXPECT_LT(cpu_used, 1.0) << "CPU seconds in 3 s while out of descriptors";

    // A legitimate request is answered once the idle peers' deadline has freed descriptors.
    // One accepted in the very moment they come free may find none left for its log entry
    // (the idle peers' threads are then still logging) and be closed unanswered, so a
    // client's second try counts too; a service that stays locked out answers neither.
    Reply reply;
    for (int attempt = 0; attempt < 2 && !answered_200(reply); ++attempt) {
        const http_wire::Socket legitimate = harness::connect_loopback(port);
        ASSERT_TRUE(harness::send_all(legitimate.get(), harness::LOGIN));
        reply = harness::read_reply(legitimate.get(), http_wire::REQUEST_HEAD_DEADLINE + 1s);
    }
    EXPECT_TRUE(answered_200(reply))
        << reply.bytes << "\nstandard error: " << service.stderr_text();
    EXPECT_FALSE(service.wait_exit(0ms)) << "the service ended";
    EXPECT_TRUE(harness::whole_log_and_no_report(service));
}

TEST(reliability, cuts_peers_that_do_not_finish_their_head_by_the_deadline) {
    harness::Service service({.fake_set = "laptop"});
    const int port = harness::start_serving(service);

    // A peer that sends nothing, and one that sends a byte every 400 ms and never the empty
    // line: each read is quick, only the deadline for the whole head can end them. A head
    // that arrives slowly (four bytes a step) but whole within the deadline is answered.
    const http_wire::Socket silent = harness::connect_loopback(port);
    const http_wire::Socket dripping = harness::connect_loopback(port);
    const http_wire::Socket slow = harness::connect_loopback(port);
    const std::string drip = "GET /login/?callback=cb HTTP/1.0\r\nX-Slow: " + std::string(64, 'x');
    std::size_t dripped = 0;
    bool dripping_closed = false;
    Reply dripping_reply;
    const auto give_up = std::chrono::steady_clock::now() + 2 * http_wire::REQUEST_HEAD_DEADLINE;
    for (std::size_t step = 0; std::chrono::steady_clock::now() < give_up; ++step) {
        if (4 * step < harness::LOGIN.size() &&
            !harness::send_all(slow.get(), harness::LOGIN.substr(4 * step, 4)))
            ADD_FAILURE() << "the slow but timely peer was cut";
        if (dripped < drip.size() && !dripping_closed) {
            if (!harness::send_all(dripping.get(), drip.substr(dripped++, 1)))
                dripping_closed = true;
        }
        pollfd waiting{dripping.get(), POLLIN, 0};
        if (!dripping_closed && ::poll(&waiting, 1, 0) == 1) {
            dripping_reply = harness::read_reply(dripping.get(), 1s);
            dripping_closed = dripping_reply.closed;
        }
        if (dripping_closed) break;
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_TRUE(dripping_closed) << "a dripping peer stretched the deadline";
    EXPECT_EQ(dripping_reply.bytes, "");
    EXPECT_LT(dripped, drip.size());
    const Reply silent_reply = harness::read_reply(silent.get(), 5s);
    EXPECT_TRUE(silent_reply.closed);
    EXPECT_EQ(silent_reply.bytes, "");
    EXPECT_TRUE(answered_200(harness::read_reply(slow.get())));

    ASSERT_TRUE(service.wait_for_log(TIMED_OUT));
    const auto messages = harness::http_messages(service);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), TIMED_OUT), 2) << service.log_text();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), harness::LOGIN_ANSWERED), 1);
    EXPECT_EQ(messages.size(), 3u);
    EXPECT_TRUE(harness::whole_log_and_no_report(service));
}

TEST(reliability, hostile_peers_are_answered_or_dropped_and_serving_goes_on) {
    harness::Service service({.fake_set = "laptop"});
    const int port = harness::start_serving(service);
    std::mt19937 random(20240507);
    std::string garbage(4096, '\0');
    for (char& byte : garbage) byte = static_cast<char>(random() % 256);

    struct Case {
        std::string name;
        std::string bytes;
        bool close_our_side;  // shut down our sending side after the bytes
        std::string status;   // expected status line, or "" for: no response at all
        std::string log;      // the one log line expected, or ""
    };
    const std::string MIB(1 << 20, 'a');
    const Case cases[] = {
        {"binary garbage, no line end", std::string("\x16\x03\x01\x02\x00", 5) + garbage, true, "",
         ""},
        {"binary words", std::string("\x80\x81\xfe\xff garbage\r\n\r\n"), false,
         "HTTP/1.0 400 Bad Request\r\n", "[http] code 400, message Bad HTTP/0.9 request type"},
        {"1 MiB request line", "GET /" + MIB + " HTTP/1.0\r\n\r\n", false,
         "HTTP/1.0 414 URI Too Long\r\n", "[http] code 414, message URI Too Long"},
        {"1 MiB header line", "GET / HTTP/1.0\r\nX-Big: " + MIB + "\r\n\r\n", false,
         "HTTP/1.0 431 Request Header Fields Too Large\r\n",
         "[http] code 431, message Line too long"},
    };
    for (const Case& c : cases) {
        const std::size_t logged_before = harness::http_messages(service).size();
        const http_wire::Socket connection = harness::connect_loopback(port);
        // The service may answer and close before a huge request is sent in full.
        std::thread sender([&] {
            harness::send_all(connection.get(), c.bytes);
            if (c.close_our_side) ::shutdown(connection.get(), SHUT_WR);
        });
        const Reply reply = harness::read_reply(connection.get());
        sender.join();
        EXPECT_TRUE(reply.closed) << c.name;
        if (c.status.empty()) {
            EXPECT_EQ(reply.bytes.rfind("HTTP/1.0 400 ", 0) == 0 || reply.bytes.empty(), true)
                << c.name << ": " << reply.bytes.substr(0, 200);
        } else if (!reply.bytes.empty()) {
            // Answered; a reset caused by the unread rest of a huge request may drop it.
            EXPECT_EQ(reply.bytes.substr(0, c.status.size()), c.status) << c.name;
        }
        if (!c.log.empty()) {
            ASSERT_TRUE(harness::wait_until(
                [&] { return harness::http_messages(service).size() > logged_before; }, 10s))
                << c.name;
            EXPECT_EQ(harness::http_messages(service)[logged_before].substr(0, c.log.size()), c.log)
                << c.name;
        }
        EXPECT_TRUE(answered_200(harness::send_request(port, harness::LOGIN)))
            << "after " << c.name;
    }

    // Resets: right after the request, after the first byte of the response, and halfway
    // through a request line.
    for (int round = 0; round < 20; ++round) {
        const http_wire::Socket connection = harness::connect_loopback(port);
        const std::string sent = round % 3 == 2 ? "GET /login/?call" : harness::LOGIN;
        harness::send_all(connection.get(), sent);
        if (round % 3 == 1) {
            char byte;
            ::recv(connection.get(), &byte, 1, 0);
        }
        const linger reset{1, 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    EXPECT_TRUE(answered_200(harness::send_request(port, harness::LOGIN)));
    EXPECT_FALSE(service.wait_exit(0ms)) << "the service ended";
    EXPECT_TRUE(harness::whole_log_and_no_report(service));
}

TEST(reliability, a_burst_of_stop_signals_while_serving_stops_once) {
    harness::Service service({.fake_set = "laptop"});
    const int port = harness::start_serving(service);
    std::atomic<bool> stopping{false};
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([&] {
            // Bounded: a few hundred requests at most, until the service goes away.
            for (int i = 0; i < 300 && !stopping.load(); ++i) {
                try {
                    harness::send_request(port, harness::LOGIN, 2s);
                } catch (const std::exception&) {
                    return;
                }
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    std::vector<std::thread> signallers;
    for (int t = 0; t < 4; ++t)
        signallers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) service.signal(SIGTERM);
        });
    for (auto& signaller : signallers) signaller.join();
    const auto status = service.wait_exit(20s);
    stopping = true;
    for (auto& client : clients) client.join();

    ASSERT_TRUE(harness::exited_with_status_zero(status)) << "after 100 SIGTERMs";
    const auto messages = harness::log_messages(service.log_text());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), harness::STOPPING_BANNER), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), harness::STOPPED_BANNER), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), harness::END_BANNER), 0);
    const auto stopping_at = std::find(messages.begin(), messages.end(), harness::STOPPING_BANNER);
    EXPECT_LT(stopping_at, std::find(messages.begin(), messages.end(), harness::STOPPED_BANNER));
    EXPECT_TRUE(harness::whole_log_and_no_report(service));
}

TEST(reliability, peers_that_reset_before_their_first_byte_leave_no_trace) {
    // Cancelled browser pre-connections and port scanners: connect, then reset at once.
    harness::Service service({.fake_set = "laptop"});
    const int port = harness::start_serving(service);
    const std::size_t logged_before = harness::http_messages(service).size();
    for (int round = 0; round < 50; ++round) {
        const http_wire::Socket connection = harness::connect_loopback(port);
        const linger reset{1, 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    // A request after them is answered, and is the only trace in the log.
    EXPECT_TRUE(answered_200(harness::send_request(port, harness::LOGIN)));
    EXPECT_EQ(harness::http_messages(service).size(), logged_before + 1);
    ASSERT_TRUE(service.stop());
    EXPECT_EQ(service.stderr_text(), "");
}
}  // namespace
