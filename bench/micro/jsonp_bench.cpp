// Microbenchmark of the JSONP payload: the UTC reading aside, everything _jsonp does.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "http_server.h"

namespace {
void BM_jsonp(benchmark::State& state) {
    std::time_t now = 1715065387;
    for (auto _ : state) {
        std::string body =
            http_server::_jsonp_at("cb", now++, "0123456789abcdef0123456789abcdef",
                                   "a4:83:e7:12:34:56", "8F2C1D4E-3B5A-4C6D-9E7F-0A1B2C3D4E5F");
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_jsonp);
}  // namespace
