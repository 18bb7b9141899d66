#include "http_wire.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "posix_io.h"
#include "time_text.h"

namespace http_wire {
namespace {
using Clock = std::chrono::steady_clock;
using http_head::HeadResult;

constexpr std::string_view PROTOCOL_VERSION = "HTTP/1.0";
// A connection thread waits for the request head in a buffer of this size on its stack.
// Common heads take a few hundred bytes; a larger one continues on the handler's reader.
// Not larger on purpose: glibc's cache of finished thread stacks keeps the pages a thread
// used near its top resident.
constexpr std::size_t HEAD_BUFFER_SIZE = 4096;

std::string escape_html(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Receives what the peer has sent, waiting no later than `deadline`: the count, 0 at the
// end of the stream, or nullopt once the deadline has passed. With `reset_is_end`, a
// connection reset counts as the end of the stream. Works on blocking and non-blocking
// sockets alike: every receive is non-blocking and the waiting is done by poll.
std::optional<std::size_t> receive(int fd, char* buffer, std::size_t size,
                                   Clock::time_point deadline, bool reset_is_end) {
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Received before any wait: the request usually arrives with the connection, and
        // a poll first would cost a system call on nearly every request.
        const ssize_t got = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == ECONNRESET && reset_is_end) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) posix_io::throw_errno("recv");
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX))) ==
                -1 &&
            errno != EINTR)
            posix_io::throw_errno("poll");
    }
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), 0);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking socket (accepted sockets inherit the listener's mode on BSD)
            // whose buffer is full: wait for room, as a blocking send would.
            pollfd waiting{fd, POLLOUT, 0};
            if (::poll(&waiting, 1, -1) == -1 && errno != EINTR) posix_io::throw_errno("poll");
        } else if (errno != EINTR) {
            posix_io::throw_errno("send");
        }
    }
}

// Writes one whole line to standard error; the only output of connection threads there.
// Allocates nothing, so that it also reports a shortage of memory.
void report(std::string_view what, std::string_view detail = {}) {
    constexpr std::string_view PREFIX = "kelvorad: connection failed: ";
    iovec pieces[] = {
        {const_cast<char*>(PREFIX.data()), PREFIX.size()},
        {const_cast<char*>(what.data()), what.size()},
        {const_cast<char*>(detail.data()), detail.size()},
        {const_cast<char*>("\n"), 1},
    };
    (void)!::writev(STDERR_FILENO, pieces, 4);
}

struct ConnectionJob {
    Socket connection;
    HandlerFactory make_handler;
    Clock::time_point accepted;
};

// Receives the start of a request until it holds the whole head (as request_head_complete
// judges it), the peer has ended its side, the deadline has passed or HEAD_BUFFER_SIZE bytes
// have come, and returns those bytes; nullopt when the peer closed or reset the connection
// before its first byte. The wait runs in a buffer on the stack and allocates nothing unless
// receive throws; only the result is copied to the heap. Not inlined on purpose: the
// buffer's frame is gone before the request is handled, so handling runs no deeper on the
// stack than without it.
[[gnu::noinline]] std::optional<std::string> receive_head(int fd, Clock::time_point deadline) {
    char buffer[HEAD_BUFFER_SIZE];
    std::size_t used = 0;
    while (used < sizeof buffer) {
        const std::optional<std::size_t> got =
            receive(fd, buffer + used, sizeof buffer - used, deadline, used == 0);
        if (!got) break;  // the handler's reader finds the deadline passed and says so
        if (*got == 0) {
            if (used == 0) return std::nullopt;
            break;
        }
        used += *got;
        if (http_head::request_head_complete(std::string_view(buffer, used))) break;
    }
    return std::string(buffer, used);
}

extern "C" void* run_connection(void* argument) {
    std::unique_ptr<ConnectionJob> job(static_cast<ConnectionJob*>(argument));
    try {
        // The thread waits for the head before it makes the handler: while a peer keeps us
        // waiting its thread holds nothing on the heap, so a thousand waiting peers do not
        // spread memory over glibc's per-thread arenas, which glibc keeps after they have
        // gone.
        std::optional<std::string> received =
            receive_head(job->connection.get(), job->accepted + REQUEST_HEAD_DEADLINE);
        if (received) {
            const std::unique_ptr<RequestHandler> handler = job->make_handler();
            handler->handle(job->connection.get(), job->accepted, std::move(*received));
        }
    } catch (const std::exception& failure) {
        report(failure.what());
    } catch (...) {
        report("unknown failure");
    }
    // Best effort: the peer may have gone already; closing follows in ~Socket.
    ::shutdown(job->connection.get(), SHUT_WR);
    return nullptr;
}

// The text of strerror_r, whichever of its two forms the C library has: the XSI one fills
// the buffer, the GNU one returns the text. Unlike std::generic_category().message, neither
// allocates.
[[maybe_unused]] const char* error_text(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* error_text(const char* result, const char*) {
    return result;
}

// The attributes of every connection thread, made once: detached, CONNECTION_STACK_SIZE.
// Never destroyed, as the serve loop may start threads until the process exits.
struct ConnectionThreadAttributes {
    pthread_attr_t attributes{};
    int error = ::pthread_attr_init(&attributes);

    ConnectionThreadAttributes() {
        if (error == 0) error = ::pthread_attr_setstacksize(&attributes, CONNECTION_STACK_SIZE);
        if (error == 0) error = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    }
};

// Starts run_connection for `job` on a new detached thread; 0 or the pthread error.
int start_detached(ConnectionJob* job) {
    static const ConnectionThreadAttributes made;
    if (made.error != 0) return made.error;
    pthread_t thread;
    return ::pthread_create(&thread, &made.attributes, run_connection, job);
}
}  // namespace

std::string_view reason_phrase(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

std::string http_date(std::time_t when) {
    static constexpr std::string_view WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
    static constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    std::string text;
    text.reserve(32);
    text.append(WEEKDAYS[utc.tm_wday]).append(", ");
    time_text::append_padded(text, utc.tm_mday, 2);
    text.append(" ").append(MONTHS[utc.tm_mon]).append(" ");
    time_text::append_padded(text, utc.tm_year + 1900, 4);
    text.append(" ");
    time_text::append_clock(text, utc);
    text.append(" GMT");
    return text;
}

void RequestHandler::handle(int fd, Clock::time_point accepted, std::string received) {
    _fd = fd;
    // The one place that decides the deadline: once a read finds it passed, the reader sees
    // the end of the stream and we drop whatever arrived, since the peer had its time.
    struct Source {
        int fd;
        Clock::time_point deadline;
        bool deadline_passed = false;
    } source{fd, accepted + REQUEST_HEAD_DEADLINE};
    // One reference captured: small enough for std::function to hold without allocating.
    HeadResult result = http_head::read_request_head(
        [&source](char* buffer, std::size_t size) {
            const std::optional<std::size_t> got =
                receive(source.fd, buffer, size, source.deadline, false);
            source.deadline_passed = !got;
            return got.value_or(0);
        },
        std::move(received));
    if (source.deadline_passed) {
        log_message("request head not complete within " +
                    std::to_string(REQUEST_HEAD_DEADLINE.count()) +
                    " s: connection closed without a response");
        return;
    }
    _head = std::move(result.head);
    switch (result.kind) {
        case HeadResult::Kind::nothing:
            return;
        case HeadResult::Kind::error:
            send_error(result.error_code, result.error_message);
            break;
        case HeadResult::Kind::request:
            if (_head.command == "GET") {
                do_GET();
            } else {
                send_error(501, "Unsupported method (" + http_head::quoted(_head.command) + ")");
            }
            break;
    }
    flush();
}

void RequestHandler::do_GET() {
    send_error(501, "Unsupported method ('GET')");
}

void RequestHandler::send_response(int code) {
    log_request(code);
    _out.clear();
    _out.reserve(512);  // a whole answer to the login request, in one allocation
    if (!_head.simple) {
        _out.append(PROTOCOL_VERSION).append(" ").append(std::to_string(code)).append(" ");
        _out.append(reason_phrase(code)).append("\r\n");
    }
    send_header("Server", SERVER_VERSION);
    send_header("Date", http_date(std::time(nullptr)));
}

void RequestHandler::send_header(std::string_view name, std::string_view value) {
    if (_head.simple) return;
    _out.append(name).append(": ").append(value).append("\r\n");
}

void RequestHandler::end_headers() {
    if (!_head.simple) _out.append("\r\n");
}

void RequestHandler::write(std::string_view bytes) {
    _out.append(bytes);
}

void RequestHandler::flush() {
    // Taken out first so that a failed send leaves nothing behind for a later response.
    const std::string pending = std::move(_out);
    _out.clear();
    send_all(_fd, pending);
}

void RequestHandler::send_error(int code, std::string_view message) {
    const std::string text(message.empty() ? reason_phrase(code) : message);
    log_message("code " + std::to_string(code) + ", message " + text);
    send_response(code);
    send_header("Connection", "close");
    const std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
                             std::to_string(code) + " " + std::string(reason_phrase(code)) +
                             "</title></head>\n<body><h1>" + std::to_string(code) + " " +
                             std::string(reason_phrase(code)) + "</h1>\n<p>" + escape_html(text) +
                             "</p></body></html>\n";
    send_header("Content-Type", "text/html;charset=utf-8");
    send_header("Content-Length", std::to_string(page.size()));
    end_headers();
    if (_head.command != "HEAD") write(page);
}

void RequestHandler::log_request(int code) {
    std::string line;
    line.reserve(_head.request_line.size() + 16);
    line.push_back('"');
    http_head::append_latin1_for_log(line, _head.request_line);
    line.append("\" ").append(std::to_string(code)).append(" -");
    log_message(line);
}

void start_connection_thread(Socket connection, HandlerFactory make_handler) noexcept {
    ConnectionJob* job = nullptr;
    try {
        job = new ConnectionJob{std::move(connection), make_handler, Clock::now()};
    } catch (const std::bad_alloc&) {
        report("cannot start a connection thread: out of memory");
        return;  // ~Socket closes the connection
    }
    if (const int error = start_detached(job); error != 0) {
        char buffer[128] = "";
        report("cannot start a connection thread: ",
               error_text(::strerror_r(error, buffer, sizeof buffer), buffer));
        delete job;  // ~ConnectionJob closes the connection
    }
    // Otherwise the thread owns the job.
}
}  // namespace http_wire
