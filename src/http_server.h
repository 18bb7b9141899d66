// The login endpoint: port choice, the listener and its serve loop, the login request
// handler and the scrambled JSONP payload it answers with.
#pragma once
#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http_wire.h"

namespace http_server {
// True when `port` of config::LISTEN_HOST can be bound right now by a fresh socket without
// address reuse. Throws std::system_error when no socket can be created. Main thread.
bool _check_port_available(int port);

// Owns the listening side of the endpoint: one per run of the service, never restarted.
class SimpleHTTPServer {
  public:
    // No port, no listener, no stop request. No I/O.
    SimpleHTTPServer() = default;
    SimpleHTTPServer(const SimpleHTTPServer&) = delete;
    SimpleHTTPServer& operator=(const SimpleHTTPServer&) = delete;

    // The port chosen by start(); kept after stop().
    std::optional<int> port() const { return _port; }

    // The first candidate from config::PORT_START in steps of config::PORT_STEP that is
    // below config::PORT_END and free; else the first candidate not below it, unprobed.
    // Throws what _check_port_available throws.
    int _pick_port();

    // Logs, picks the port, creates the listener and serves on the calling thread until a
    // stop is requested; returns at once (no listener) when a stop is pending first.
    // Throws std::system_error when the listener cannot be created, and what log_info throws.
    void start();

    // Records the stop request and nothing else: async-signal-safe, callable from any thread
    // and at any time, harmless when repeated.
    void request_stop() noexcept { _stop_requested.store(true); }

    // When a listener exists: ends the serve loop (waiting for it when it runs on another
    // thread), closes the listener and logs. Otherwise does nothing. Throws
    // std::system_error when closing fails, and what log_info throws.
    void stop();

  private:
    void _serve_forever(int listen_fd);
    // Accepts the connections waiting on the listener and starts a thread for each.
    void _accept_pending(int listen_fd);

    std::optional<int> _port;
    std::optional<http_wire::Socket> _httpd;
    // Wake-ups of the serve loop since it last looked for a second waiting connection and
    // found none; see _accept_pending. Used by the serve loop's thread only.
    unsigned _lone_wakeups = 0;
    std::atomic<bool> _stop_requested{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
    // Held by start() from the listener's creation to the end of the serve loop, so that
    // stop() from another thread waits for the loop.
    std::mutex _serving;
};

// The per-connection handler of the listener: answers login requests, routes the layer's
// messages into the service log.
class _Handler : public http_wire::RequestHandler {
  protected:
    void do_GET() override;
    // Logs "[http] " + message through log_util::log_info; nothing else anywhere.
    void log_message(std::string_view message) override;
};

// The JSONP response text for an accepted callback name: reads the UTC clock once, then the
// Fingerprint's digest, MAC and UUID. Throws std::logic_error when the fingerprint has no
// values, std::runtime_error when a character cannot be shifted. Safe from any thread.
std::string _jsonp(std::string_view callback);

// Internal, reachable for tests.

// _jsonp with its clock reading and fingerprint values given.
std::string _jsonp_at(std::string_view callback, std::time_t now, std::string_view md5,
                      std::string_view mac, std::string_view uuid);

// The path, every trailing "/" removed, equals config::LISTEN_PATH without its trailing "/".
bool _is_login_path(std::string_view path);

// Only ASCII letters, digits, "_", "$" and "."; at least one character.
bool _is_accepted_callback(std::string_view callback);
}  // namespace http_server
