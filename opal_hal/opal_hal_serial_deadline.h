// Deadlines of the serial ports: a time-out in milliseconds of any length on
// the core's cycle counter, or none at all.
//
// Rule: the cycle counter's timers reach about 26 s at 160 MHz, so a longer
// deadline is a chain of shorter timers; OpalWaitForever never expires.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "opal_hal_cortex.h"

typedef struct {
    bool forever;               // no deadline
    uint32_t remaining_ms;      // still to run after the current timer
    OpalHalCortexTimer current; // the running part
} OpalHalSerialDeadline;

OpalHalSerialDeadline opal_hal_serial_deadline_start(uint32_t timeout_ms);
// True once the whole time-out has run out; never for OpalWaitForever.
bool opal_hal_serial_deadline_is_expired(OpalHalSerialDeadline* deadline);
