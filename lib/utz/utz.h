// Calendar records shared by the RTC and the date arithmetic, and the day of
// the week of a Gregorian date. Stateless; safe from any thread.
#pragma once

#include <cstdint>

typedef enum {
    UTZ_MONDAY = 1,
    UTZ_TUESDAY = 2,
    UTZ_WEDNESDAY = 3,
    UTZ_THURSDAY = 4,
    UTZ_FRIDAY = 5,
    UTZ_SATURDAY = 6,
    UTZ_SUNDAY = 7,
} utz_dayofweek_t;

typedef struct {
    uint16_t year;      // full year, for example 2024
    uint8_t month;      // 1..12
    uint8_t dayofmonth; // 1..31
    uint8_t dayofweek;  // utz_dayofweek_t
} utz_date_t;

typedef struct {
    uint8_t hour;   // 0..23
    uint8_t minute; // 0..59
    uint8_t second; // 0..59
} utz_time_t;

typedef struct {
    utz_date_t date;
    utz_time_t time;
} utz_datetime_t;

// One entry per month, the month's offset in Sakamoto's weekday method.
extern const uint8_t dayofweek_table[12];

// The day of the week of a Gregorian date (month 1..12; out of range is a
// failed check).
utz_dayofweek_t utz_dayofweek(uint16_t year, uint8_t month, uint8_t day);

// The date record with its day of the week filled in.
utz_date_t utz_date_init(uint16_t year, uint8_t month, uint8_t day);
