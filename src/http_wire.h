// Our HTTP/1.0 server layer: one request per connection, read on a thread of its own and
// answered through a handler's response operations.
#pragma once
#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "descriptor.h"

namespace http_wire {
// Limits on the request head. A line counts with its line end.
inline constexpr std::size_t MAX_REQUEST_LINE = 65536;  // longer: 414
inline constexpr std::size_t MAX_HEADER_LINE = 65536;   // longer: 431
inline constexpr std::size_t MAX_HEADER_LINES = 100;    // more: 431

// A peer has this long from the accept to deliver its whole request head; then the
// connection is closed without a response. Every read waits only for what is left of it,
// so a peer that sends a byte now and then cannot stretch it.
inline constexpr std::chrono::seconds REQUEST_HEAD_DEADLINE{10};

// Stack of a connection thread. A request needs a few KiB of its own (a 4 KiB buffer while
// the head is awaited, another while it is parsed); the rest is headroom for the log write
// and for sanitizer builds.
// Not smaller on purpose: glibc keeps freed thread stacks for reuse, up to 40 MiB in all and
// each with its top pages resident, so smaller stacks leave more memory behind after a burst
// of connections (1.9 MiB after 1,000 with 256 KiB stacks, about 0.5 MiB with 1 MiB), for no
// gain in speed.
inline constexpr std::size_t CONNECTION_STACK_SIZE = 1024 * 1024;

// The product name and version sent in every Server line.
inline constexpr std::string_view SERVER_VERSION = "KelvoraHTTP/1.0";

// Owns one socket descriptor and closes it in its destructor.
using Socket = descriptor::Descriptor;

// Sets FD_CLOEXEC on `fd`, and SO_NOSIGPIPE where the platform has it.
// Throws std::system_error.
void set_close_on_exec(int fd);

// The head of one request.
struct RequestHead {
    std::string request_line;  // as received, bytes as ISO-8859-1, without its line end
    std::string command;       // the method
    std::string target;        // several leading "/" reduced to one
    std::string version;       // "HTTP/0.9" for a simple request
    bool simple = false;       // a two-word GET line: the answer is the body alone
    std::size_t header_lines = 0;
};

// What reading a request head gave.
struct HeadResult {
    enum class Kind {
        request,  // `head` is complete
        nothing,  // the peer sent no request line: no response, no log line
        error,    // answer with `error_code`; `head` holds what was read
    };
    Kind kind = Kind::nothing;
    RequestHead head;
    int error_code = 0;
    std::string error_message;  // UTF-8 with control characters escaped
};

// Supplies request bytes: fills at most `size` bytes of `buffer` and returns their count,
// 0 at the end of the stream. May throw; the error leaves read_request_head unchanged.
using ReadSome = std::function<std::size_t(char* buffer, std::size_t size)>;

// Reads the request line and, unless it is a simple request, the header lines up to the
// empty line (or the end of the stream). Never reads a body.
HeadResult read_request_head(const ReadSome& read_some);

// True when `received`, the first bytes of a connection, hold all that read_request_head
// reads before it returns: it would not ask for more. Allocates nothing, so that a
// connection thread can wait for a head without touching the heap.
bool request_head_complete(std::string_view received);

// The RFC 7231 (and RFC 6585) reason phrase of `code`; "Unknown" for others.
std::string_view reason_phrase(int code);

// `when` as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t when);

// ISO-8859-1 text as UTF-8 for the log, with C0 and C1 control characters and DEL written
// as \xNN so that a peer cannot forge log lines or terminal sequences.
std::string latin1_for_log(std::string_view latin1);

// Handles one connection's single request. A subclass answers GET in do_GET and receives
// every message of the layer in log_message. One instance serves one connection on one
// thread.
class RequestHandler {
  public:
    RequestHandler() = default;
    virtual ~RequestHandler() = default;
    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    // Reads the request from the connected socket `fd`, dispatches GET to do_GET and answers
    // every other method with 501 (and unparsable heads with 400, 414, 431 or 505), then
    // sends what is still buffered. `received` holds bytes already received from `fd`: they
    // are read first. A head not complete REQUEST_HEAD_DEADLINE after `accepted` gets no
    // response, only one log message. Does not close `fd`. Throws what the handler, the log
    // hook or the socket throws.
    void handle(int fd,
                std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now(),
                std::string_view received = {});

  protected:
    // Answers a GET request. The default answers 501.
    virtual void do_GET();
    // Receives one formatted message of the layer: an access line or an error line.
    virtual void log_message(std::string_view message) = 0;

    const RequestHead& request() const { return _head; }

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
    RequestHead _head;
    std::string _out;
};

using HandlerFactory = std::unique_ptr<RequestHandler> (*)();

// Runs a handler made by `make_handler` for `connection` on a new detached thread with a
// stack of CONNECTION_STACK_SIZE; the thread then shuts down the sending side and closes.
// The thread receives the request head on its stack before it makes the handler: until the
// head is complete (or the peer ends, or the deadline passes) it allocates nothing.
// An error escaping the handler, or a thread that cannot be started, is reported on
// standard error and closes only this connection. Never throws but std::bad_alloc.
void start_connection_thread(Socket connection, HandlerFactory make_handler);
}  // namespace http_wire
