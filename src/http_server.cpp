#include "http_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base64.h"
#include "config.h"
#include "fingerprint_mac.h"
#include "log_util.h"
#include "posix_io.h"
#include "time_text.h"
#include "url.h"
#include "utf8.h"

namespace http_server {
namespace {
constexpr std::string_view INITIALIZE_BANNER =
    "=========================【SimpleHTTPServer Initialize】=========================";
constexpr std::string_view STARTED_BANNER =
    "=========================【SimpleHTTPServer started】=========================";
constexpr std::string_view STOPPED_BANNER =
    "=========================【SimpleHTTPServer stopped】=========================";

// Small on purpose, as the service has always listened: the endpoint serves one page load at
// a time on one machine, and a full queue only makes a peer retry its handshake.
constexpr int LISTEN_BACKLOG = 5;
// The serve loop waits at most this long, so a stop request is seen within half a second.
constexpr int POLL_TIMEOUT_MS = 500;
// After an accept that failed for lack of descriptors or memory, Linux leaves the pending
// connection in the queue, so the next poll would return at once; macOS takes it off the
// queue and closes it (its peer sees a reset), but the next one in the queue fails the same
// way. Either way the loop waits this long instead of spinning, still well within half a
// second of a stop request.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};
// At most this many connections are accepted in one go before their threads are started.
constexpr std::size_t ACCEPT_BATCH = 64;
// After a wake-up that found a single connection waiting, the serve loop looks for more
// only at every this-many-th wake-up; see _accept_pending.
constexpr unsigned LOOK_AGAIN_AFTER = 4;
constexpr std::string_view JSONP_CONTENT_TYPE = "application/x-javascript";

sockaddr_in listen_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    const std::string host(config::LISTEN_HOST);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + host);
    return address;
}

std::string address_text(int port) {
    return std::string(config::LISTEN_HOST) + ":" + std::to_string(port);
}

http_wire::Socket new_tcp_socket() {
    http_wire::Socket socket(::socket(AF_INET, SOCK_STREAM, 0));
    if (!socket) throw std::system_error(errno, std::generic_category(), "socket");
    return socket;
}

http_wire::Socket create_listener(int port) {
    http_wire::Socket listener = new_tcp_socket();
    posix_io::set_close_on_exec(listener.get());
    posix_io::suppress_sigpipe(listener.get());
    const int on = 1;
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
        throw std::system_error(errno, std::generic_category(), "setsockopt(SO_REUSEADDR)");
    const sockaddr_in address = listen_address(port);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1)
        throw std::system_error(errno, std::generic_category(), "bind " + address_text(port));
    if (::listen(listener.get(), LISTEN_BACKLOG) == -1)
        throw std::system_error(errno, std::generic_category(), "listen " + address_text(port));
    // Non-blocking, so that a connection reset between poll and accept cannot block the loop,
    // and so that the loop can take every waiting connection and stop at an empty queue.
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags == -1 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) == -1)
        throw std::system_error(errno, std::generic_category(), "fcntl(O_NONBLOCK)");
    return listener;
}

// Shifts every code point of `payload` but the seed digit at its end down by `seed`, and
// returns the UTF-8 bytes. Throws std::runtime_error for a code point that would fall below
// zero or into the surrogates, and for a payload that is not UTF-8.
std::string shift_payload(std::string payload, int seed) {
    const auto cannot_shift = [seed](char32_t character) {
        char what[64];
        std::snprintf(what, sizeof what, "payload character U+%04X cannot be shifted by %d",
                      static_cast<unsigned>(character), seed);
        return std::runtime_error(what);
    };
    const auto shift = static_cast<unsigned char>(seed);
    const auto bytes = reinterpret_cast<unsigned char*>(payload.data());
    const auto is_ascii = [](unsigned char byte) { return byte < 0x80; };
    if (!payload.empty() && std::all_of(bytes, bytes + payload.size(), is_ascii)) {
        // The common case, shifted in place: below U+0080 a code point is its one byte, and
        // nothing shifted down from there can reach the surrogates.
        unsigned char* const end = bytes + payload.size() - 1;  // the seed digit stays
        const auto too_low = [shift](unsigned char byte) { return byte < shift; };
        if (const unsigned char* low = std::find_if(bytes, end, too_low); low != end)
            throw cannot_shift(*low);
        std::transform(bytes, end, bytes, [shift](unsigned char byte) {
            return static_cast<unsigned char>(byte - shift);
        });
        return payload;
    }
    std::u32string characters = utf8::decode_strict(payload);
    for (std::size_t i = 0; i + 1 < characters.size(); ++i) {
        const char32_t shifted = characters[i] - shift;
        if (characters[i] < shift || (shifted >= 0xD800 && shifted <= 0xDFFF))
            throw cannot_shift(characters[i]);
        characters[i] = shifted;
    }
    return utf8::encode(characters);
}

std::unique_ptr<http_wire::RequestHandler> make_handler() {
    return std::make_unique<_Handler>();
}
}  // namespace

bool _check_port_available(int port) {
    const http_wire::Socket probe = new_tcp_socket();
    const sockaddr_in address = listen_address(port);
    // Silent on purpose: a failed bind, whatever its error, means "taken" and the caller
    // tries the next candidate. No SO_REUSEADDR, so TIME-WAIT connections count as taken.
    return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

int SimpleHTTPServer::_pick_port() {
    int candidate = config::PORT_START;
    while (candidate < config::PORT_END && !_check_port_available(candidate))
        candidate += config::PORT_STEP;
    return candidate;
}

void SimpleHTTPServer::start() {
    if (_stop_requested.load()) return;
    log_util::log_info(INITIALIZE_BANNER);
    _port = _pick_port();
    log_util::log_info("[port]:" + std::to_string(*_port));

    const std::lock_guard lock(_serving);
    // Checked again under the lock: a stop() that ran while the port was picked found no
    // listener to close, so no listener may be created after it.
    if (_stop_requested.load()) return;
    _httpd = create_listener(*_port);
    log_util::log_info(STARTED_BANNER);
    _serve_forever(_httpd->get());
}

void SimpleHTTPServer::_serve_forever(int listen_fd) {
    while (!_stop_requested.load()) {
        pollfd waiting{listen_fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, POLL_TIMEOUT_MS);
        if (_stop_requested.load()) break;  // nothing is accepted after a stop request
        if (ready == -1) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (ready == 0) continue;
        _accept_pending(listen_fd);
    }
}

void SimpleHTTPServer::_accept_pending(int listen_fd) {
    // Every waiting connection is taken before any thread is started: the listen queue holds
    // only LISTEN_BACKLOG, and a peer that finds it full has its handshake dropped and tries
    // again only after a second. Starting a thread costs far more than an accept. Nothing
    // between an accept and the start of its thread can throw, so plain descriptors do.
    //
    // A lone connection, the usual case of a login page, would pay for an accept that finds
    // the queue empty. So after a look that found no second connection, the next wake-ups
    // take one connection and return to poll, which sees any others at once; every
    // LOOK_AGAIN_AFTER-th wake-up looks again, so that a run of connections is soon taken in
    // batches once more.
    int accepted[ACCEPT_BATCH];
    std::size_t count = 0;
    bool short_of_resources = false;
    const bool look_for_more = _lone_wakeups == 0 || _lone_wakeups % LOOK_AGAIN_AFTER == 0;
    while (count < ACCEPT_BATCH && !_stop_requested.load()) {
        const int connection = ::accept(listen_fd, nullptr, nullptr);
        if (connection == -1) {
            // The queue is empty (EAGAIN), or the peer has gone already: both end the batch
            // silently, on purpose.
            short_of_resources =
                errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
            break;
        }
        // No close-on-exec for connections: commands run only during start-up, before the
        // listener exists, so nothing is ever executed that could inherit one.
        accepted[count++] = connection;
        if (count == 1 && !look_for_more) break;
    }
    if (look_for_more)
        _lone_wakeups = count > 1 ? 0 : 1;
    else
        ++_lone_wakeups;
    for (std::size_t i = 0; i < count; ++i)
        http_wire::start_connection_thread(http_wire::Socket(accepted[i]), make_handler);
    if (short_of_resources) std::this_thread::sleep_for(ACCEPT_BACKOFF);
}

void SimpleHTTPServer::stop() {
    _stop_requested.store(true);
    const std::lock_guard lock(_serving);
    if (!_httpd) return;
    http_wire::Socket listener = std::move(*_httpd);
    _httpd.reset();
    listener.close();
    log_util::log_info(STOPPED_BANNER);
}

void _Handler::do_GET() {
    // May throw for a malformed host part: the error leaves before any status is set.
    const url::Target target = url::split_target(request().target);
    const std::optional<std::string> callback = url::first_query_value(target.query, "callback");
    if (!_is_login_path(target.path) || !callback || !_is_accepted_callback(*callback)) {
        send_response(404);
        end_headers();
        return;
    }
    try {
        const std::string body = _jsonp(*callback);
        send_response(200);
        send_header("Content-Type", JSONP_CONTENT_TYPE);
        send_header("Content-Length", std::to_string(body.size()));
        end_headers();
        write(body);
        flush();
    } catch (const std::exception&) {
        // The failure's own text is neither logged nor sent, on purpose.
        send_response(500);
        end_headers();
    }
}

void _Handler::log_message(std::string_view message) {
    std::string entry;
    entry.reserve(message.size() + 7);
    entry.append("[http] ").append(message);
    log_util::log_info(entry);
}

std::string _jsonp(std::string_view callback) {
    const std::time_t now = std::time(nullptr);
    const std::string& md5 = fingerprint_mac::Fingerprint::singleton().to_md5();
    const std::string& mac = fingerprint_mac::Fingerprint::singleton().to_mac();
    const std::string& uuid = fingerprint_mac::Fingerprint::singleton().to_uuid();
    return _jsonp_at(callback, now, md5, mac, uuid);
}

std::string _jsonp_at(std::string_view callback, std::time_t now, std::string_view md5,
                      std::string_view mac, std::string_view uuid) {
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    const int seed = utc.tm_sec % 7 + 1;
    std::string payload;
    payload.reserve(md5.size() + mac.size() + uuid.size() + 48);
    payload.append(md5).append("$").append(mac).append("$").append(uuid).append("$");
    payload.append(config::NEW_VERSION).append("$");
    time_text::append_date(payload, utc);
    payload.push_back(' ');
    time_text::append_clock(payload, utc);
    payload.append("$");
    payload.push_back(static_cast<char>('0' + seed));

    const std::string shifted = shift_payload(std::move(payload), seed);
    std::string text;
    text.reserve(callback.size() + (shifted.size() + 2) / 3 * 4 + 5);
    text.append(callback).append("(\"");
    base64::append_encoded(text, shifted);
    text.append("\");");
    return text;
}

bool _is_login_path(std::string_view path) {
    std::string_view login = config::LISTEN_PATH;
    while (!login.empty() && login.back() == '/') login.remove_suffix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path == login;
}

bool _is_accepted_callback(std::string_view callback) {
    if (callback.empty()) return false;
    for (const char c : callback) {
        const bool accepted = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '.';
        if (!accepted) return false;
    }
    return true;
}
}  // namespace http_server
