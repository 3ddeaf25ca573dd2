// The battery-backed real-time clock with millisecond reading.
//
// Rule: get and set are for thread context only (a failed check from an
// interrupt). The clock keeps running across resets; it is set up afresh
// only when its clock source is not the LSE crystal or its marker is missing.
#pragma once

#include <stdint.h>

#include "lib/datetime/datetime.h"

typedef struct {
    DateTime dt;
    uint16_t millis; // 0..999
} DateTimeMs;

// The marker in the first backup register that says the clock is running.
#define OPAL_HAL_RTC_MARKER 0x10F1u

// Starts the RTC clock from the LSE crystal unless it already runs from it.
void opal_hal_rtc_init_early(void);
// 24-hour format, 1 Hz with 256 sub-second steps, non-privileged access;
// sets 2026-01-01 00:00:00.000 when the marker is missing. Logs "Init OK".
void opal_hal_rtc_init(void);
// Nothing to undo before handing over to another image.
void opal_hal_rtc_deinit_early(void);

// The current date and time. Stops with "RTC sync timeout: RS flag not set
// in time" when the calendar does not synchronise within 1 s.
DateTimeMs opal_hal_rtc_get_datetime(void);
// Sets date, time and milliseconds; a null record or milliseconds above 999
// are a failed check.
void opal_hal_rtc_set_datetime(const DateTimeMs* datetime);
// Seconds since 1970-01-01 00:00:00 of the current time (milliseconds dropped).
uint64_t opal_hal_rtc_get_timestamp(void);
