// Gregorian calendar arithmetic between broken-down UTC dates and Unix time
// (seconds since 1970-01-01 00:00:00). Stateless; safe from any thread.
#pragma once

#include <cstdint>

#include "lib/utz/utz.h"

typedef utz_datetime_t DateTime;

// {365, 366}
extern const uint16_t datetime_days_per_year[2];
// Row 0: a common year, row 1: a leap year.
extern const uint8_t datetime_days_per_month[2][12];

// Divisible by 4 and not by 100, or divisible by 400.
bool datetime_is_leap_year(uint16_t year);
uint16_t datetime_get_days_per_year(uint16_t year);
// Month 1..12 (out of range is a failed check).
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);

// Seconds since 1970-01-01 00:00:00 of `datetime` (dates before 1970 give
// negative values). A null record or a month outside 1..12 is a failed check.
int64_t datetime_datetime_to_timestamp(const DateTime* datetime);

// The broken-down date of `timestamp`, day of the week included (negative
// timestamps give dates before 1970). Years beyond 65535 do not fit the record.
DateTime datetime_timestamp_to_datetime(int64_t timestamp);
