// Calendar arithmetic year by year and month by month, with whole 400-year
// cycles taken in one step so that distant dates cost no more than near ones.
#include "lib/datetime/datetime.h"

#include "lib/opal/core/check.h"

namespace {

// Converts between calendar dates and seconds counted from the start of 1970, negative before it.
// Both directions walk whole years, then months, using the same leap-year and month-length
// helpers, so they agree on the calendar. The day is counted from 0 during the arithmetic and from
// 1 in the date.
constexpr int64_t SECONDS_PER_DAY = 86400;
// Days in 400 Gregorian years; the calendar repeats after them.
constexpr int64_t DAYS_PER_400_YEARS = 146097;

} // namespace

const uint16_t datetime_days_per_year[2] = {365, 366};

const uint8_t datetime_days_per_month[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

bool datetime_is_leap_year(uint16_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint16_t datetime_get_days_per_year(uint16_t year) {
    return datetime_days_per_year[datetime_is_leap_year(year) ? 1 : 0];
}

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    // The check guards the table index, as months count from 1.
    opal_check(month >= 1 && month <= 12);
    return datetime_days_per_month[leap_year ? 1 : 0][month - 1];
}

int64_t datetime_datetime_to_timestamp(const DateTime* datetime) {
    opal_check(datetime);
    const utz_date_t& date = datetime->date;
    opal_check(date.month >= 1 && date.month <= 12);

    int64_t days = 0;
    for (uint32_t year = 1970; year < date.year; year++) {
        days += datetime_get_days_per_year(uint16_t(year));
    }
    for (uint32_t year = date.year; year < 1970; year++) {
        days -= datetime_get_days_per_year(uint16_t(year));
    }
    const bool leap = datetime_is_leap_year(date.year);
    for (uint8_t month = 1; month < date.month; month++) {
        days += datetime_get_days_per_month(leap, month);
    }
    days += int64_t(date.dayofmonth) - 1;

    const utz_time_t& time = datetime->time;
    return days * SECONDS_PER_DAY + int64_t(time.hour) * 3600 + int64_t(time.minute) * 60 + time.second;
}

DateTime datetime_timestamp_to_datetime(int64_t timestamp) {
    int64_t days = timestamp / SECONDS_PER_DAY;
    int64_t seconds = timestamp % SECONDS_PER_DAY;
    if (seconds < 0) {
        seconds += SECONDS_PER_DAY;
        days -= 1;
    }

    // 1970 + 400k years begins a cycle of the same shape as 1970 itself.
    int64_t year = 1970 + (days / DAYS_PER_400_YEARS) * 400;
    days %= DAYS_PER_400_YEARS;
    while (days < 0) {
        year -= 1;
        days += datetime_get_days_per_year(uint16_t(year));
    }
    while (days >= datetime_get_days_per_year(uint16_t(year))) {
        days -= datetime_get_days_per_year(uint16_t(year));
        year += 1;
    }

    const bool leap = datetime_is_leap_year(uint16_t(year));
    uint8_t month = 1;
    while (days >= datetime_get_days_per_month(leap, month)) {
        days -= datetime_get_days_per_month(leap, month);
        month++;
    }

    DateTime datetime = {};
    datetime.date = utz_date_init(uint16_t(year), month, uint8_t(days + 1));
    datetime.time.hour = uint8_t(seconds / 3600);
    datetime.time.minute = uint8_t(seconds % 3600 / 60);
    datetime.time.second = uint8_t(seconds % 60);
    return datetime;
}
