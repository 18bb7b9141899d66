// Decimal date and time texts of a broken-down time, written without printf: they are made
// several times for every request, and a format string costs more than everything around it.
#pragma once
#include <ctime>
#include <string>

namespace time_text {
// Appends `value` as printf's "%0<width>d" would write it: at least `width` digits,
// zero-padded, with a "-" in front of a negative value.
void append_padded(std::string& out, int value, int width);

// Appends "YYYY-MM-DD" (the year as "%04d" writes it) of `time`.
void append_date(std::string& out, const std::tm& time);

// Appends "hh:mm:ss" of `time`.
void append_clock(std::string& out, const std::tm& time);
}  // namespace time_text
