// Daily log: one file per local date, one entry per call, expired day files removed.
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace log_util {
// Appends one whole entry to today's file in config::LOG_DIR(), after creating the
// directory when missing and removing day files older than config::LOG_KEEP_DAYS.
// Throws std::system_error with the platform's message when the directory cannot be
// created or listed, or the day file cannot be opened, written or closed.
// Safe from any thread: each entry is appended with one write(2) in append mode.
void log_info(std::string_view message);

// When nothing exists at `path`, creates it and every missing parent; otherwise does
// nothing. Succeeds when another thread or process creates it first.
// Throws std::system_error when a component cannot be created.
void _ensure_dir(const std::string& path);

// Removes the entries of `path` whose names parse as dates strictly before the local
// time now moved back `keep_days` days. Does nothing when `path` is not a directory.
// Throws std::system_error when the directory cannot be listed.
void _clean_old_logs(const std::string& path, int keep_days);

// Internal, reachable for tests.

// log_info's whole cycle against a given directory and age limit.
void _log_to(const std::string& directory, int keep_days, std::string_view message);

// A local wall-clock instant: broken-down local time plus the fraction of its second.
struct LocalInstant {
    std::tm local;
    long nanoseconds;
};

// Pruning against a given "now" instead of the clock.
void _clean_old_logs_at(const std::string& path, int keep_days, const LocalInstant& now);

// The strict date parse of a directory entry's name (".log" dropped once).
// Returns {year, month, day} or nullopt.
struct Date {
    int year, month, day;
};
std::optional<Date> _parse_day_name(std::string_view name);

// The bytes of one entry: timestamp " : " CRLF message CRLF 36 hyphens CRLF LF.
std::string _format_entry(const std::tm& local, std::string_view message);

// "YYYY-MM-DD.log" for a local date.
std::string _day_file_name(const std::tm& local);
}  // namespace log_util
