#include "time_text.h"

#include <climits>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {
std::string printf_padded(int value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*d", width, value);
    return text;
}

TEST(time_text, padded_numbers_read_as_printf_writes_them) {
    const int values[] = {0,    1,     9,      10, 59, 99,   100,    999,     1000,   1970,
                          9999, 10000, 275760, -1, -5, -999, -10000, INT_MAX, INT_MIN};
    for (const int width : {1, 2, 4}) {
        for (const int value : values) {
            // Built by appending: operator+ on a literal trips g++ 12's -Wrestrict at -O3.
            std::string out = "x";
            std::string expected = "x";
            time_text::append_padded(out, value, width);
            expected.append(printf_padded(value, width));
            EXPECT_EQ(out, expected) << value << " in " << width;
        }
    }
}

TEST(time_text, date_and_clock_of_a_broken_down_time) {
    std::tm time{};
    time.tm_year = 2024 - 1900;
    time.tm_mon = 0;
    time.tm_mday = 2;
    time.tm_hour = 3;
    time.tm_min = 4;
    time.tm_sec = 60;  // a leap second
    std::string out;
    time_text::append_date(out, time);
    out.push_back(' ');
    time_text::append_clock(out, time);
    EXPECT_EQ(out, "2024-01-02 03:04:60");

    struct Case {
        int year, month, day, hour;
        const char* text;
    };
    const Case cases[] = {
        {12, 1, 2, 3, "0012-01-02 03:04:60"},         // "%04d" pads the year
        {10000, 12, 31, 23, "10000-12-31 23:04:60"},  // and widens it
        {-1, 1, 2, 3, "-001-01-02 03:04:60"},
        {2024, 1, 2, -1, "2024-01-02 -1:04:60"},  // a field out of its range
    };
    for (const Case& c : cases) {
        time.tm_year = c.year - 1900;
        time.tm_mon = c.month - 1;
        time.tm_mday = c.day;
        time.tm_hour = c.hour;
        out.clear();
        time_text::append_date(out, time);
        out.push_back(' ');
        time_text::append_clock(out, time);
        EXPECT_EQ(out, c.text);
    }
}
}  // namespace
