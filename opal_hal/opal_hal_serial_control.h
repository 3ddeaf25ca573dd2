// Serial control: lends the serial ports to one user at a time and keeps the
// system log on a configurable port.
#pragma once

#include <stdint.h>

typedef enum : uint32_t {
    OpalHalSerialIdUsart1 = 0,
    OpalHalSerialIdUsart2 = 1,
    OpalHalSerialIdUsart3 = 2,
    OpalHalSerialIdUart4 = 3,
    OpalHalSerialIdUart5 = 4,
    OpalHalSerialIdUsart6 = 5,
    OpalHalSerialIdMax = 6, // also: no port
} OpalHalSerialId;

// Moves the log to port `id` at `baud_rate`; does nothing before serial
// control is initialised.
void opal_hal_serial_control_set_logging_config(OpalHalSerialId id, uint32_t baud_rate);
