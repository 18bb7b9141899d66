// Microbenchmark of one log entry: the whole cycle (directory test, listing with pruning,
// clock readings, open, one append, close) in a directory holding seven day files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "log_util.h"

namespace {
// A temporary log directory with the day files of today and the six days before; removed
// with its files at the end.
class SevenDayDirectory {
  public:
    SevenDayDirectory() {
        char pattern[] = "/tmp/kelvora-log-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        _path = pattern;
        const std::time_t now = std::time(nullptr);
        for (int days_back = 0; days_back < 7; ++days_back) {
            const std::time_t then = now - days_back * 86400;
            std::tm local{};
            ::localtime_r(&then, &local);
            const std::string file = _path + "/" + log_util::_day_file_name(local);
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd != -1) ::close(fd);
        }
    }
    ~SevenDayDirectory() {
        if (DIR* directory = ::opendir(_path.c_str())) {
            while (const dirent* entry = ::readdir(directory)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") ::unlink((_path + "/" + name).c_str());
            }
            ::closedir(directory);
        }
        ::rmdir(_path.c_str());
    }
    SevenDayDirectory(const SevenDayDirectory&) = delete;
    SevenDayDirectory& operator=(const SevenDayDirectory&) = delete;
    const std::string& path() const { return _path; }

  private:
    std::string _path;
};

// The access line of the benchmark's login request.
constexpr std::string_view ACCESS_LINE = "[http] \"GET /login/?callback=cb HTTP/1.1\" 200 -";

void BM_log_info_seven_day_files(benchmark::State& state) {
    // One directory for every run and thread, so that threads append to one file as under
    // load; made once, thread-safely, and removed at exit.
    static const SevenDayDirectory directory;
    for (auto _ : state) log_util::_log_to(directory.path(), 7, ACCESS_LINE);
}
BENCHMARK(BM_log_info_seven_day_files);

// Several threads at once, as under load: each entry still lands whole.
BENCHMARK(BM_log_info_seven_day_files)->Threads(2)->Threads(8)->UseRealTime();

void BM_format_entry(benchmark::State& state) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    for (auto _ : state) {
        std::string entry = log_util::_format_entry(local, ACCESS_LINE);
        benchmark::DoNotOptimize(entry);
    }
}
BENCHMARK(BM_format_entry);
}  // namespace
