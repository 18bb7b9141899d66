// Our HTTP/1.0 server layer: one request per connection, read on a thread of its own and
// answered through a handler's response operations.
#include "http_wire.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http_wire {
namespace {
constexpr std::string_view PROTOCOL_VERSION = "HTTP/1.0";
constexpr std::size_t READ_CHUNK = 4096;
// A connection thread waits for the request head in a buffer of this size on its stack.
// Common heads take a few hundred bytes; a larger one continues on the growing reader. Not
// larger on purpose: glibc's cache of finished thread stacks keeps the pages a thread used
// near its top, and an 8 KiB buffer left one more of them resident in each (about 150 KiB
// after a burst of 1,000 connections).
constexpr std::size_t HEAD_BUFFER_SIZE = 4096;

// Hands out the lines of a byte stream, each with its line end, never buffering much more
// than the limit of the line being read.
class LineReader {
  public:
    explicit LineReader(const ReadSome& read_some) : _read_some(read_some) {}

    enum class Status { line, too_long };

    // Reads up to and including the next "\n", or to the end of the stream (then `line` may
    // be empty). Returns too_long when the line would exceed `limit` bytes.
    Status read_line(std::string& line, std::size_t limit) {
        std::size_t scanned = 0;  // bytes after _start known to hold no "\n"
        while (true) {
            const std::size_t newline = _buffer.find('\n', _start + scanned);
            if (newline != std::string::npos) {
                if (newline + 1 - _start > limit) return Status::too_long;
                line.assign(_buffer, _start, newline + 1 - _start);
                _start = newline + 1;
                return Status::line;
            }
            if (_buffer.size() - _start > limit) return Status::too_long;
            scanned = _buffer.size() - _start;
            if (_eof || !fill()) {
                line.assign(_buffer, _start);
                _start = _buffer.size();
                return line.size() > limit ? Status::too_long : Status::line;
            }
        }
    }

  private:
    // Appends one chunk from the stream; false at its end.
    bool fill() {
        if (_start > 0) {
            _buffer.erase(0, _start);
            _start = 0;
        }
        // Received on the stack, so that the heap holds only the bytes that came: a thousand
        // peers that send a few bytes and wait then cost little memory.
        char chunk[READ_CHUNK];
        const std::size_t got = _read_some(chunk, READ_CHUNK);
        _buffer.append(chunk, got);
        if (got == 0) _eof = true;
        return got != 0;
    }

    const ReadSome& _read_some;
    std::string _buffer;
    std::size_t _start = 0;
    bool _eof = false;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The words of a request line (runs of characters that are not white space): how many, the
// first two and the last. Views into the line; allocates nothing.
struct LineWords {
    std::size_t count = 0;
    std::string_view first, second, last;
};

LineWords scan_words(std::string_view line) {
    LineWords words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t begin = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i == begin) continue;
        const std::string_view word = line.substr(begin, i - begin);
        if (words.count == 0) {
            words.first = word;
        } else if (words.count == 1) {
            words.second = word;
        }
        words.last = word;
        ++words.count;
    }
    return words;
}

// One part of a version number: 1 to 10 ASCII digits. Returns -1 when malformed.
long version_part(std::string_view digits) {
    if (digits.empty() || digits.size() > 10) return -1;
    long value = 0;
    for (const char c : digits) {
        if (!is_digit(c)) return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The major number of a version word "HTTP/major.minor"; -1 when the word is malformed.
long version_major(std::string_view version) {
    const std::size_t dot = version.find('.');
    if (version.substr(0, 5) != "HTTP/" || dot == std::string_view::npos) return -1;
    const long major = version_part(version.substr(5, dot - 5));
    return version_part(version.substr(dot + 1)) < 0 ? -1 : major;
}

// A line without its line end, the form the head keeps of its request line.
std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// Header lines follow only a full request line: three words and a version below 2.
bool has_header_lines(std::string_view request_line) {
    const LineWords words = scan_words(request_line);
    if (words.count != 3) return false;
    const long major = version_major(words.last);
    return major >= 0 && major < 2;
}

// How LineReader::read_line ends on `bytes` from `start` when nothing follows them: with a
// line (`end` is then set after its "\n"), too long, or not yet (more bytes needed).
enum class LineEnd { more, line, too_long };

LineEnd find_line_end(std::string_view bytes, std::size_t start, std::size_t limit,
                      std::size_t& end) {
    const std::size_t newline = bytes.find('\n', start);
    if (newline == std::string_view::npos)
        return bytes.size() - start > limit ? LineEnd::too_long : LineEnd::more;
    if (newline + 1 - start > limit) return LineEnd::too_long;
    end = newline + 1;
    return LineEnd::line;
}

void append_escaped(std::string& out, unsigned char byte) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", byte);
    out.append(escape, 4);
}

// A Latin-1 word in single quotes for an error message, with quote and backslash escaped.
std::string quoted(std::string_view latin1) {
    std::string out = "'";
    for (const char c : latin1) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out += latin1_for_log(std::string_view(&c, 1));
    }
    out.push_back('\'');
    return out;
}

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

// Receives what the peer has sent, waiting no later than `deadline`. Once it has passed,
// sets `timed_out` and returns 0 like the end of the stream.
std::size_t receive(int fd, char* buffer, std::size_t size,
                    std::chrono::steady_clock::time_point deadline, bool& timed_out) {
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            return 0;
        }
        pollfd waiting{fd, POLLIN, 0};
        const int ready =
            ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready == -1 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
        if (ready != 1) continue;  // the time left is measured again
        const ssize_t got = ::recv(fd, buffer, size, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "recv");
    }
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), 0);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "send");
        }
    }
}

// Writes one whole line to standard error; the only output of connection threads there.
void report(std::string_view what) {
    std::string line = "kelvorad: connection failed: ";
    line.append(what);
    line.push_back('\n');
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

struct ConnectionJob {
    Socket connection;
    HandlerFactory make_handler;
    std::chrono::steady_clock::time_point accepted;
};

// Receives the start of a request until it holds the whole head (as request_head_complete
// judges it), the peer has ended its side, the deadline has passed or HEAD_BUFFER_SIZE bytes
// have come, and returns those bytes. The wait runs in a buffer on the stack and allocates
// nothing unless receive throws; only the result is copied to the heap. Not inlined on
// purpose: the buffer's frame is gone before the request is handled, so handling runs no
// deeper on the stack than without it, and glibc's cache of finished thread stacks keeps no
// more of each stack resident.
[[gnu::noinline]] std::string receive_head(int fd, std::chrono::steady_clock::time_point deadline) {
    char buffer[HEAD_BUFFER_SIZE];
    std::size_t used = 0;
    bool timed_out = false;
    while (used < sizeof buffer) {
        const std::size_t got =
            receive(fd, buffer + used, sizeof buffer - used, deadline, timed_out);
        if (got == 0) break;
        used += got;
        if (request_head_complete(std::string_view(buffer, used))) break;
    }
    return std::string(buffer, used);
}

extern "C" void* run_connection(void* argument) {
    std::unique_ptr<ConnectionJob> job(static_cast<ConnectionJob*>(argument));
    try {
        // The thread waits for the head before it makes the handler: while a peer keeps us
        // waiting its thread holds nothing on the heap, so a thousand waiting peers do not
        // spread memory over glibc's per-thread arenas, which glibc keeps after they have
        // gone. A head larger than the buffer continues on the handler's reader.
        const std::string received =
            receive_head(job->connection.get(), job->accepted + REQUEST_HEAD_DEADLINE);
        const std::unique_ptr<RequestHandler> handler = job->make_handler();
        handler->handle(job->connection.get(), job->accepted, received);
    } catch (const std::exception& failure) {
        report(failure.what());
    } catch (...) {
        report("unknown failure");
    }
    // Best effort: the peer may have gone already; closing follows in ~Socket.
    ::shutdown(job->connection.get(), SHUT_WR);
    return nullptr;
}
}  // namespace

void set_close_on_exec(int fd) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == -1)
        throw std::system_error(errno, std::generic_category(), "fcntl(FD_CLOEXEC)");
#ifdef SO_NOSIGPIPE
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == -1)
        throw std::system_error(errno, std::generic_category(), "setsockopt(SO_NOSIGPIPE)");
#endif
}

HeadResult read_request_head(const ReadSome& read_some) {
    HeadResult result;
    auto fail = [&result](int code, std::string message) {
        result.kind = HeadResult::Kind::error;
        result.error_code = code;
        result.error_message = std::move(message);
        return result;
    };

    LineReader reader(read_some);
    std::string line;
    if (reader.read_line(line, MAX_REQUEST_LINE) == LineReader::Status::too_long)
        return fail(414, std::string(reason_phrase(414)));
    if (line.empty()) return result;  // closed before a request line

    const std::string_view request_line = without_line_end(line);
    RequestHead& head = result.head;
    head.request_line = request_line;
    head.version = "HTTP/0.9";
    const LineWords words = scan_words(request_line);
    if (words.count == 0) return result;  // a blank line: nothing to answer

    if (words.count >= 3) {
        const std::string_view version = words.last;
        const long major = version_major(version);
        if (major < 0) return fail(400, "Bad request version (" + quoted(version) + ")");
        if (major >= 2)
            return fail(505, "Invalid HTTP version (" + latin1_for_log(version.substr(5)) + ")");
        head.version = version;
    }
    if (words.count < 2 || words.count > 3)
        return fail(400, "Bad request syntax (" + quoted(request_line) + ")");
    head.command = words.first;
    if (words.count == 2) {
        if (head.command != "GET")
            return fail(400, "Bad HTTP/0.9 request type (" + quoted(head.command) + ")");
        head.simple = true;
    }
    std::string_view target = words.second;
    if (target.substr(0, 2) == "//") {
        while (target.substr(0, 2) == "//") target.remove_prefix(1);
    }
    head.target = target;
    result.kind = HeadResult::Kind::request;
    if (head.simple) return result;  // a simple request has no header lines

    while (true) {
        if (reader.read_line(line, MAX_HEADER_LINE) == LineReader::Status::too_long)
            return fail(431, "Line too long");
        if (line.empty() || line == "\n" || line == "\r\n") return result;
        if (++head.header_lines > MAX_HEADER_LINES) return fail(431, "Too many headers");
    }
}

bool request_head_complete(std::string_view received) {
    // Follows read_request_head step by step, building nothing.
    std::size_t end = 0;
    switch (find_line_end(received, 0, MAX_REQUEST_LINE, end)) {
        case LineEnd::more:
            return false;
        case LineEnd::too_long:
            return true;
        case LineEnd::line:
            break;
    }
    if (!has_header_lines(without_line_end(received.substr(0, end)))) return true;
    std::size_t header_lines = 0;
    while (true) {
        const std::size_t start = end;
        switch (find_line_end(received, start, MAX_HEADER_LINE, end)) {
            case LineEnd::more:
                return false;
            case LineEnd::too_long:
                return true;
            case LineEnd::line:
                break;
        }
        const std::string_view line = received.substr(start, end - start);
        if (line == "\n" || line == "\r\n") return true;
        if (++header_lines > MAX_HEADER_LINES) return true;
    }
}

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
    static constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char text[96];
    const int length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                     WEEKDAYS[utc.tm_wday], utc.tm_mday, MONTHS[utc.tm_mon],
                                     utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return std::string(text, static_cast<std::size_t>(length));
}

std::string latin1_for_log(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || (byte >= 0x7f && byte < 0xa0)) {
            append_escaped(out, byte);
        } else if (byte < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xc0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
        }
    }
    return out;
}

void RequestHandler::handle(int fd, std::chrono::steady_clock::time_point accepted,
                            std::string_view received) {
    _fd = fd;
    struct Source {
        int fd;
        std::chrono::steady_clock::time_point deadline;
        std::string_view received;
        bool timed_out = false;
    } source{fd, accepted + REQUEST_HEAD_DEADLINE, received};
    // One reference captured: small enough for std::function to hold without allocating.
    HeadResult result = read_request_head([&source](char* buffer, std::size_t size) {
        if (source.received.empty())
            return receive(source.fd, buffer, size, source.deadline, source.timed_out);
        const std::size_t count = source.received.copy(buffer, size);
        source.received.remove_prefix(count);
        return count;
    });
    if (source.timed_out) {
        // Whatever arrived is dropped: the peer had its time.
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
                send_error(501, "Unsupported method (" + quoted(_head.command) + ")");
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
    // Built by appending: the chain of operator+ trips g++ 12's -Wrestrict at -O3.
    std::string line = "\"";
    line.append(latin1_for_log(_head.request_line)).append("\" ").append(std::to_string(code));
    line.append(" -");
    log_message(line);
}

void start_connection_thread(Socket connection, HandlerFactory make_handler) {
    auto job = std::make_unique<ConnectionJob>(
        ConnectionJob{std::move(connection), make_handler, std::chrono::steady_clock::now()});
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error == 0) {
        error = ::pthread_attr_setstacksize(&attributes, CONNECTION_STACK_SIZE);
        if (error == 0) error = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (error == 0) error = ::pthread_create(&thread, &attributes, run_connection, job.get());
        ::pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
        report("cannot start a connection thread: " + std::generic_category().message(error));
        return;  // ~ConnectionJob closes the connection
    }
    job.release();  // now owned by the thread
}
}  // namespace http_wire
