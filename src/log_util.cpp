#include "log_util.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "config.h"
#include "descriptor.h"
#include "posix_io.h"
#include "time_text.h"

namespace log_util {
namespace {
constexpr std::string_view HYPHEN_LINE = "------------------------------------";

// Held around each append and the undoing of a short one, so that no entry of another thread
// lands between the two. The kernel serialises appends to one file anyway, so holding it
// around the write adds no waiting of note.
std::mutex append_mutex;

LocalInstant local_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    LocalInstant instant{};
    // localtime_r, unlike localtime, does not re-read the time zone on every call.
    ::localtime_r(&now.tv_sec, &instant.local);
    instant.nanoseconds = now.tv_nsec;
    return instant;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
long days_from_civil(long year, long month, long day) {
    year -= month <= 2;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const long year_of_era = year - era * 400;
    const long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
}  // namespace

std::optional<Date> _parse_day_name(std::string_view name) {
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".log") name.remove_suffix(4);

    std::size_t at = 0;
    auto digit_at = [&](std::size_t i) { return i < name.size() && is_digit(name[i]); };

    // Year: exactly four digits.
    if (!(digit_at(0) && digit_at(1) && digit_at(2) && digit_at(3))) return std::nullopt;
    const int year =
        (name[0] - '0') * 1000 + (name[1] - '0') * 100 + (name[2] - '0') * 10 + (name[3] - '0');
    at = 4;
    if (at >= name.size() || name[at] != '-') return std::nullopt;
    ++at;

    // Month: one or two digits.
    if (!digit_at(at)) return std::nullopt;
    int month = name[at++] - '0';
    if (digit_at(at)) month = month * 10 + (name[at++] - '0');
    if (at >= name.size() || name[at] != '-') return std::nullopt;
    ++at;

    // Day: one or two digits, or a blank before a single digit.
    int day = 0;
    if (at < name.size() && name[at] == ' ') {
        ++at;
        if (!digit_at(at)) return std::nullopt;
        day = name[at++] - '0';
    } else {
        if (!digit_at(at)) return std::nullopt;
        day = name[at++] - '0';
        if (digit_at(at)) day = day * 10 + (name[at++] - '0');
    }
    if (at != name.size()) return std::nullopt;

    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return std::nullopt;
    return Date{year, month, day};
}

std::string _day_file_name(const std::tm& local) {
    std::string name;
    time_text::append_date(name, local);
    name.append(".log");
    return name;
}

std::string _format_entry(const std::tm& local, std::string_view message) {
    std::string entry;
    entry.reserve(message.size() + 64);
    time_text::append_date(entry, local);
    entry.push_back(' ');
    time_text::append_clock(entry, local);
    entry.append(" : \r\n");
    entry.append(message);
    entry.append("\r\n");
    entry.append(HYPHEN_LINE);
    entry.append("\r\n\n");
    return entry;
}

void _ensure_dir(const std::string& path) {
    posix_io::make_directories(path);
}

void _clean_old_logs(const std::string& path, int keep_days) {
    _clean_old_logs_at(path, keep_days, local_now());
}

namespace {
// Prunes `path` as _clean_old_logs_at describes; false when there is no directory at `path`.
bool prune(const std::string& path, int keep_days, const LocalInstant& now) {
    // The threshold is now moved back keep_days calendar days, time of day unchanged.
    // A date's midnight lies strictly before it when the date lies before the threshold's
    // date, or is that date and the threshold is past midnight.
    const long threshold_day =
        days_from_civil(now.local.tm_year + 1900L, now.local.tm_mon + 1L, now.local.tm_mday) -
        keep_days;
    const bool threshold_past_midnight = now.local.tm_hour != 0 || now.local.tm_min != 0 ||
                                         now.local.tm_sec != 0 || now.nanoseconds != 0;

    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) {
        // Nothing there, or not a directory: nothing to prune. Any other error is raised.
        if (errno == ENOENT || errno == ENOTDIR) return false;
        posix_io::throw_errno(path);
    }
    struct Closer {
        DIR* directory;
        ~Closer() { ::closedir(directory); }
    } closer{directory};

    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) posix_io::throw_errno(path);
            return true;
        }
        // Names that are no dates are skipped on purpose: the directory may hold anything.
        const auto date = _parse_day_name(entry->d_name);
        if (!date) continue;
        const long day = days_from_civil(date->year, date->month, date->day);
        if (day < threshold_day || (day == threshold_day && threshold_past_midnight)) {
            // A failed removal (a directory, already gone, refused) is ignored on purpose.
            (void)::unlink((path + "/" + entry->d_name).c_str());
        }
    }
}
}  // namespace

void _clean_old_logs_at(const std::string& path, int keep_days, const LocalInstant& now) {
    (void)prune(path, keep_days, now);
}

void log_info(std::string_view message) {
    _log_to(config::LOG_DIR(), config::LOG_KEEP_DAYS, message);
}

void _log_to(const std::string& directory, int keep_days, std::string_view message) {
    // Opening the directory for pruning is also the test that it exists; only when it does
    // not is it created and then pruned. That spares every entry a stat and its path walk.
    if (!prune(directory, keep_days, local_now())) {
        _ensure_dir(directory);
        _clean_old_logs(directory, keep_days);
    }

    // The file name and the timestamp come from two separate clock readings, in this order,
    // on purpose: that is how the log has always been written, so an entry made across
    // midnight may carry the new day's time in the old day's file, and tools that read the
    // log see nothing new.
    std::string path;
    path.reserve(directory.size() + 16);
    path.append(directory).append("/").append(_day_file_name(local_now().local));
    const std::string entry = _format_entry(local_now().local, message);

    descriptor::Descriptor day_file(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!day_file) posix_io::throw_errno(path);
    {
        // The entry is written in one call so entries of concurrent threads never interleave.
        const std::lock_guard append(append_mutex);
        const ssize_t written = ::write(day_file.get(), entry.data(), entry.size());
        const int write_errno = errno;
        if (written < 0 || static_cast<std::size_t>(written) != entry.size()) {
            if (written > 0) {
                // A short append (the file system is full) must not leave a partial entry:
                // the file is cut back to where the entry began, unless something was
                // appended after it meanwhile.
                const off_t end = ::lseek(day_file.get(), 0, SEEK_CUR);
                struct stat info {};
                if (end != -1 && ::fstat(day_file.get(), &info) == 0 && info.st_size == end)
                    (void)::ftruncate(day_file.get(), end - written);
            }
            throw std::system_error(written < 0 ? write_errno : ENOSPC, std::generic_category(),
                                    path);
        }
    }
    day_file.close(path);
}
}  // namespace log_util
