// Calendar conversion, checked against the C library's timegm and gmtime.
#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "lib/datetime/datetime.h"
#include "lib/utz/utz.h"

namespace {

// gmtime's tm_wday counts from Sunday = 0; the record from Monday = 1.
uint8_t dayofweek_of_tm(const tm& t) { return t.tm_wday == 0 ? uint8_t(UTZ_SUNDAY) : uint8_t(t.tm_wday); }

// Checks one instant in both directions: the converted fields against gmtime, then the way back
// against timegm and the timestamp it started from. The C library counts years from 1900 and
// months from 0, hence the offsets. A failed ASSERT returns from this helper only, so the caller's
// loop goes on to its next instant; the timestamp in the messages tells which one failed.
void expect_matches_gmtime(int64_t timestamp) {
    const time_t tt = time_t(timestamp);
    tm t = {};
    ASSERT_NE(gmtime_r(&tt, &t), nullptr);
    const DateTime dt = datetime_timestamp_to_datetime(timestamp);
    EXPECT_EQ(dt.date.year, t.tm_year + 1900) << timestamp;
    EXPECT_EQ(dt.date.month, t.tm_mon + 1) << timestamp;
    EXPECT_EQ(dt.date.dayofmonth, t.tm_mday) << timestamp;
    EXPECT_EQ(dt.date.dayofweek, dayofweek_of_tm(t)) << timestamp;
    EXPECT_EQ(dt.time.hour, t.tm_hour) << timestamp;
    EXPECT_EQ(dt.time.minute, t.tm_min) << timestamp;
    EXPECT_EQ(dt.time.second, t.tm_sec) << timestamp;
    EXPECT_EQ(datetime_datetime_to_timestamp(&dt), int64_t(timegm(&t))) << timestamp;
    EXPECT_EQ(datetime_datetime_to_timestamp(&dt), timestamp);
}

TEST(DatetimeConvert, AgreesWithGmtimeFrom1970To2100) {
    const int64_t end = 4102444800; // 2100-01-01
    // Every day at a moving time of day, then random instants.
    for (int64_t day = 0; day * 86400 < end; day++) {
        // The time of day moves on by 7919 s (2:11:59) each day and wraps at midnight: day 1 is
        // tested at 02:11:59, day 11 at 87109 - 86400 = 709 s, or 00:11:49. As 7919 and 86400
        // share no factor, none of the 47482 days repeats a time of day.
        expect_matches_gmtime(day * 86400 + (day * 7919) % 86400);
    }
    std::mt19937_64 rng(1970);
    for (int i = 0; i < 20000; i++) {
        // The remainder lies in 0..end - 1, so the latest possible instant is 2099-12-31 23:59:59.
        // The fixed seed repeats the same instants on each run.
        expect_matches_gmtime(int64_t(rng() % uint64_t(end)));
    }
}

TEST(DatetimeConvert, MidnightAndLastSecondOfKnownDays) {
    struct {
        int64_t timestamp;
        uint16_t year;
        uint8_t month, day, hour, minute, second, dayofweek;
    } cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, UTZ_THURSDAY},
        {1704067200, 2024, 1, 1, 0, 0, 0, UTZ_MONDAY},
        {951782400, 2000, 2, 29, 0, 0, 0, UTZ_TUESDAY}, // a leap day
        {951868799, 2000, 2, 29, 23, 59, 59, UTZ_TUESDAY},
        {4107542399, 2100, 2, 28, 23, 59, 59, UTZ_SUNDAY}, // 2100 has no leap day
        {4107542400, 2100, 3, 1, 0, 0, 0, UTZ_MONDAY},
        {-1, 1969, 12, 31, 23, 59, 59, UTZ_WEDNESDAY},
    };
    for (const auto& c : cases) {
        // The case -1 needs division that rounds down: it is second 86399 of day -1. Rounding
        // toward zero would give day 0 with a second of -1.
        const DateTime dt = datetime_timestamp_to_datetime(c.timestamp);
        EXPECT_EQ(dt.date.year, c.year) << c.timestamp;
        EXPECT_EQ(dt.date.month, c.month) << c.timestamp;
        EXPECT_EQ(dt.date.dayofmonth, c.day) << c.timestamp;
        EXPECT_EQ(dt.date.dayofweek, c.dayofweek) << c.timestamp;
        EXPECT_EQ(dt.time.hour, c.hour) << c.timestamp;
        EXPECT_EQ(dt.time.minute, c.minute) << c.timestamp;
        EXPECT_EQ(dt.time.second, c.second) << c.timestamp;
        EXPECT_EQ(datetime_datetime_to_timestamp(&dt), c.timestamp);
    }
}

TEST(DatetimeConvert, LeapYearsAndMonthLengths) {
    struct {
        uint16_t year;
        bool leap;
    } years[] = {{2000, true}, {1900, false}, {2024, true}, {2023, false}, {2100, false}, {2400, true}};
    for (const auto& y : years) {
        // Years divisible by 100 are leap only when 400 divides them too, which separates 2000 and
        // 2400 from 1900 and 2100.
        EXPECT_EQ(datetime_is_leap_year(y.year), y.leap) << y.year;
        EXPECT_EQ(datetime_get_days_per_year(y.year), y.leap ? 366 : 365) << y.year;
    }
    // Months count from 1 here, unlike tm_mon, and the first argument is the leap-year flag.
    EXPECT_EQ(datetime_get_days_per_month(true, 2), 29);
    EXPECT_EQ(datetime_get_days_per_month(false, 2), 28);
    EXPECT_EQ(datetime_get_days_per_month(false, 12), 31);
    EXPECT_EQ(datetime_get_days_per_month(false, 4), 30);
}

// The weekday stays right outside the years 2000..2399 too.
TEST(DatetimeConvert, DayOfWeekAgreesWithGmtimeOverCenturies) {
    struct {
        uint16_t year;
        uint8_t month, day;
    } dates[] = {{1970, 1, 1}, {1999, 12, 31}, {2000, 2, 28}, {2000, 3, 1}, {2399, 12, 31}, {2400, 2, 29}, {2400, 3, 1},
        {1900, 3, 1}, {1600, 1, 1}};
    for (const auto& d : dates) {
        // Zeroed fields leave the time at midnight. The year may go negative: 1600 becomes -300.
        tm t = {};
        t.tm_year = d.year - 1900;
        t.tm_mon = d.month - 1;
        t.tm_mday = d.day;
        const time_t tt = timegm(&t); // fills tm_wday
        // A return of -1 could also mean 1969-12-31 23:59:59, but midnight dates give multiples of
        // 86400, so here it can only be a failure.
        ASSERT_NE(tt, time_t(-1));
        EXPECT_EQ(uint8_t(utz_dayofweek(d.year, d.month, d.day)), dayofweek_of_tm(t))
            << d.year << "-" << int(d.month) << "-" << int(d.day);
        const utz_date_t date = utz_date_init(d.year, d.month, d.day);
        EXPECT_EQ(date.year, d.year);
        EXPECT_EQ(date.dayofweek, dayofweek_of_tm(t));
    }
}

} // namespace
