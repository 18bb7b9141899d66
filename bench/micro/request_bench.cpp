// Microbenchmarks of the request path: reading the request head, splitting the target,
// reading the callback parameter, the Date line and the response bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include "http_server.h"
#include "http_head.h"
#include "http_wire.h"
#include "url.h"

namespace {
// What wrk sends for the benchmark's login request.
constexpr std::string_view WRK_REQUEST =
    "GET /login/?callback=cb HTTP/1.1\r\nHost: 127.0.0.1:55550\r\nConnection: close\r\n\r\n";

// A browser's request: a longer target and a dozen header lines.
constexpr std::string_view BROWSER_REQUEST =
    "GET /login/?callback=jQuery_3.7.1$cb&_=1715065387123 HTTP/1.1\r\n"
    "Host: 127.0.0.1:55550\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36\r\n"
    "sec-ch-ua-platform: \"macOS\"\r\n"
    "Accept: */*\r\n"
    "Sec-Fetch-Site: cross-site\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Sec-Fetch-Dest: script\r\n"
    "Referer: https://login.example.com/\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "\r\n";

// Feeds `request` the way recv(2) on a loopback socket does: everything at once.
void read_head(benchmark::State& state, std::string_view request) {
    for (auto _ : state) {
        std::size_t offset = 0;
        const http_head::ReadSome read_some = [&](char* buffer, std::size_t size) {
            const std::size_t count = std::min(size, request.size() - offset);
            std::memcpy(buffer, request.data() + offset, count);
            offset += count;
            return count;
        };
        http_head::HeadResult result = http_head::read_request_head(read_some);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(request.size()));
}

void BM_read_request_head_wrk(benchmark::State& state) {
    read_head(state, WRK_REQUEST);
}
BENCHMARK(BM_read_request_head_wrk);

void BM_read_request_head_browser(benchmark::State& state) {
    read_head(state, BROWSER_REQUEST);
}
BENCHMARK(BM_read_request_head_browser);

void BM_split_target(benchmark::State& state) {
    for (auto _ : state) {
        url::Target target = url::split_target("/login/?callback=cb");
        benchmark::DoNotOptimize(target);
    }
}
BENCHMARK(BM_split_target);

// Target split, callback read and both checks: everything do_GET does before _jsonp.
void BM_login_routing(benchmark::State& state) {
    for (auto _ : state) {
        const url::Target target = url::split_target("/login/?callback=cb");
        const auto callback = url::first_query_value(target.query, "callback");
        const bool accepted = http_server::_is_login_path(target.path) && callback &&
                              http_server::_is_accepted_callback(*callback);
        benchmark::DoNotOptimize(accepted);
    }
}
BENCHMARK(BM_login_routing);

void BM_first_query_value_encoded(benchmark::State& state) {
    for (auto _ : state) {
        auto callback =
            url::first_query_value("_=1715065387123&callback=jQuery%5F3.7.1%24cb", "callback");
        benchmark::DoNotOptimize(callback);
    }
}
BENCHMARK(BM_first_query_value_encoded);

void BM_http_date(benchmark::State& state) {
    std::time_t now = 1715065387;
    for (auto _ : state) {
        std::string date = http_wire::http_date(now++);
        benchmark::DoNotOptimize(date);
    }
}
BENCHMARK(BM_http_date);

// A handler that answers like the login handler (head read, routing, status line, four
// header lines, the body, one send) but without the log and the fingerprint, so that the
// cost of the wire layer stands alone.
class QuietLoginHandler : public http_wire::RequestHandler {
  protected:
    void do_GET() override {
        const url::Target target = url::split_target(request().target);
        const auto callback = url::first_query_value(target.query, "callback");
        if (!http_server::_is_login_path(target.path) || !callback ||
            !http_server::_is_accepted_callback(*callback)) {
            send_response(404);
            end_headers();
            return;
        }
        const std::string body =
            http_server::_jsonp_at(*callback, 1715065387, "0123456789abcdef0123456789abcdef",
                                   "a4:83:e7:12:34:56", "8F2C1D4E-3B5A-4C6D-9E7F-0A1B2C3D4E5F");
        send_response(200);
        send_header("Content-Type", "application/x-javascript");
        send_header("Content-Length", std::to_string(body.size()));
        end_headers();
        write(body);
    }
    void log_message(std::string_view message) override { benchmark::DoNotOptimize(message); }
};

// One whole exchange over a socket pair: the request written, handled, the answer drained.
void BM_handle_over_socketpair(benchmark::State& state) {
    char answer[4096];
    for (auto _ : state) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == -1) {
            state.SkipWithError("socketpair failed");
            break;
        }
        (void)!::write(ends[0], WRK_REQUEST.data(), WRK_REQUEST.size());
        {
            QuietLoginHandler handler;
            handler.handle(ends[1]);
        }
        ::close(ends[1]);
        while (::read(ends[0], answer, sizeof answer) > 0) {
        }
        ::close(ends[0]);
    }
}
BENCHMARK(BM_handle_over_socketpair);
}  // namespace
