// Our HTTP/1.0 server layer: one request per connection, read on a thread of its own and
// answered through a handler's response operations.
#pragma once
#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "descriptor.h"
#include "http_head.h"

namespace http_wire {
// A peer has this long from the accept to deliver its whole request head; then the
// connection is closed without a response. Every read waits only for what is left of it,
// so a peer that sends a byte now and then cannot stretch it.
inline constexpr std::chrono::seconds REQUEST_HEAD_DEADLINE{10};

// Stack of a connection thread: a request needs a few KiB, and glibc keeps freed stacks
// for reuse, so smaller ones would leave more memory resident after a burst, not less.
inline constexpr std::size_t CONNECTION_STACK_SIZE = 1024 * 1024;

// The product name and version sent in every Server line.
inline constexpr std::string_view SERVER_VERSION = "KelvoraHTTP/1.0";

// Owns one socket descriptor and closes it in its destructor.
using Socket = descriptor::Descriptor;

// The RFC 7231 (and RFC 6585) reason phrase of `code`; "Unknown" for others.
std::string_view reason_phrase(int code);

// `when` as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t when);

// Handles one connection's single request. A subclass answers GET in do_GET and receives
// every message of the layer in log_message. One instance serves one connection on one
// thread.
class RequestHandler {
  public:
    RequestHandler() = default;
    virtual ~RequestHandler() = default;
    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    // Reads the request from the connected socket `fd` (blocking or not), dispatches GET to
    // do_GET and answers every other method with 501 (and unparsable heads with 400, 414,
    // 431 or 505), then sends what is still buffered. `received` holds bytes already
    // received from `fd`: they are read first. A head not complete REQUEST_HEAD_DEADLINE
    // after `accepted` gets no response, only one log message. Does not close `fd`. Throws
    // what the handler, the log hook or the socket throws.
    void handle(int fd,
                std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now(),
                std::string received = {});

  protected:
    // Answers a GET request. The default answers 501.
    virtual void do_GET();
    // Receives one formatted message of the layer: an access line or an error line.
    virtual void log_message(std::string_view message) = 0;

    const http_head::RequestHead& request() const { return _head; }

    // Starts the response: logs the access line (before any byte is sent), then buffers the
    // status line and the Server and Date lines. Discards anything buffered and not sent.
    void send_response(int code);
    void send_header(std::string_view name, std::string_view value);
    void end_headers();
    // Buffers body bytes.
    void write(std::string_view bytes);
    // Sends everything buffered, in one write when the socket takes it. Throws
    // std::system_error when the peer has gone.
    void flush();
    // The layer's own error response: the error line "code N, message TEXT", then the
    // access line, then status, headers and a small HTML page (no page for HEAD).
    // `message` empty: the reason phrase.
    void send_error(int code, std::string_view message = {});

  private:
    void log_request(int code);

    int _fd = -1;
    http_head::RequestHead _head;
    std::string _out;
};

using HandlerFactory = std::unique_ptr<RequestHandler> (*)();

// Runs a handler made by `make_handler` for `connection` (an accepted socket, blocking or
// not) on a new detached thread with a stack of CONNECTION_STACK_SIZE; the thread then shuts
// down the sending side and closes. The thread receives the request head on its stack before
// it makes the handler: until the head is complete (or the peer ends, or the deadline
// passes) it allocates nothing. A peer that closes or resets the connection before its first
// byte costs nothing more: no handler, no log line, no report. An error escaping the
// handler, or a thread that cannot be started (memory short included), is reported on
// standard error and closes only this connection. Never throws.
void start_connection_thread(Socket connection, HandlerFactory make_handler) noexcept;
}  // namespace http_wire
