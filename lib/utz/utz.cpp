// Day of the week by Sakamoto's method over the Gregorian calendar.
#include "lib/utz/utz.h"

#include "lib/opal/core/check.h"

const uint8_t dayofweek_table[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};

utz_dayofweek_t utz_dayofweek(uint16_t year, uint8_t month, uint8_t day) {
    opal_check(month >= 1 && month <= 12);
    // January and February count as months of the previous year, so the leap
    // day falls at the end of the counted year.
    const uint32_t y = month < 3 ? uint32_t(year) - 1 : year;
    // y / 400 in full (rather than the constant of the years 2000..2399) keeps
    // every Gregorian date right, those before 2000 included. 0 is Sunday.
    const uint32_t n = day + y + y / 4 - y / 100 + y / 400 + dayofweek_table[month - 1];
    const uint32_t dow = n % 7;
    return dow == 0 ? UTZ_SUNDAY : utz_dayofweek_t(dow);
}

utz_date_t utz_date_init(uint16_t year, uint8_t month, uint8_t day) {
    utz_date_t date = {};
    date.year = year;
    date.month = month;
    date.dayofmonth = day;
    date.dayofweek = uint8_t(utz_dayofweek(year, month, day));
    return date;
}
