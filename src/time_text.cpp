#include "time_text.h"

#include <cstdio>

namespace time_text {
namespace {
// Writes `value`, 0 to 99, as two digits at `at`.
void put_two_digits(char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

bool is_two_digit(int value) {
    return value >= 0 && value < 100;
}
}  // namespace

void append_padded(std::string& out, int value, int width) {
    // Every field of a date in the years 0 to 9999 takes this path.
    if (value >= 0 && value < 10000 && width >= 1 && width <= 4) {
        char digits[4];
        put_two_digits(digits, value / 100);
        put_two_digits(digits + 2, value % 100);
        const int significant = value >= 1000 ? 4 : value >= 100 ? 3 : value >= 10 ? 2 : 1;
        const int length = significant > width ? significant : width;
        out.append(digits + 4 - length, static_cast<std::size_t>(length));
        return;
    }
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%0*d", width, value);
    out.append(text, static_cast<std::size_t>(length));
}

void append_date(std::string& out, const std::tm& time) {
    const int year = time.tm_year + 1900;
    const int month = time.tm_mon + 1;
    if (year >= 0 && year < 10000 && is_two_digit(month) && is_two_digit(time.tm_mday)) {
        // Written in one go: this runs several times for every request.
        char text[10] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0};
        put_two_digits(text, year / 100);
        put_two_digits(text + 2, year % 100);
        put_two_digits(text + 5, month);
        put_two_digits(text + 8, time.tm_mday);
        out.append(text, sizeof text);
        return;
    }
    append_padded(out, year, 4);
    out.push_back('-');
    append_padded(out, month, 2);
    out.push_back('-');
    append_padded(out, time.tm_mday, 2);
}

void append_clock(std::string& out, const std::tm& time) {
    if (is_two_digit(time.tm_hour) && is_two_digit(time.tm_min) && is_two_digit(time.tm_sec)) {
        char text[8] = {0, 0, ':', 0, 0, ':', 0, 0};
        put_two_digits(text, time.tm_hour);
        put_two_digits(text + 3, time.tm_min);
        put_two_digits(text + 6, time.tm_sec);
        out.append(text, sizeof text);
        return;
    }
    append_padded(out, time.tm_hour, 2);
    out.push_back(':');
    append_padded(out, time.tm_min, 2);
    out.push_back(':');
    append_padded(out, time.tm_sec, 2);
}
}  // namespace time_text
