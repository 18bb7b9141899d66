// The HTTP/1.0 request head as we read it: the request line, its version and the header
// lines up to the empty line, within fixed limits. Pure: no sockets, no threads, no clock.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace http_head {
// Limits on the request head. A line counts with its line end.
inline constexpr std::size_t MAX_REQUEST_LINE = 65536;  // longer: 414
inline constexpr std::size_t MAX_HEADER_LINE = 65536;   // longer: 431
inline constexpr std::size_t MAX_HEADER_LINES = 100;    // more: 431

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
// empty line (or the end of the stream): first from `received`, bytes already received,
// then from `read_some`. Never reads a body. Safe from any thread.
HeadResult read_request_head(const ReadSome& read_some, std::string received = {});

// True when `received`, the first bytes of a connection, hold all that read_request_head
// reads before it returns: it would not ask for more. Allocates nothing, so that a
// connection thread can wait for a head without touching the heap.
bool request_head_complete(std::string_view received);

// ISO-8859-1 text as UTF-8 for the log, with C0 and C1 control characters and DEL written
// as \xNN so that a peer cannot forge log lines or terminal sequences.
std::string latin1_for_log(std::string_view latin1);
void append_latin1_for_log(std::string& out, std::string_view latin1);

// A Latin-1 word in single quotes for an error message: quote and backslash escaped, then
// as latin1_for_log.
std::string quoted(std::string_view latin1);
}  // namespace http_head
