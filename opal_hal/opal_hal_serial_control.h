// Serial control: lends the serial ports to one user at a time and keeps the
// system log on a configurable port.
//
// Rule: every call is a request to the "SerialControlDriver" thread and
// returns when that thread has handled it, so the calls are synchronous and
// serialised. The log leaves a port while a user holds it and comes back when
// the user releases it.
#pragma once

#include <stdbool.h>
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

struct OpalHalSerialHandle;

typedef enum : uint32_t {
    OpalHalSerialControlMessageTypeStop = 0,
    OpalHalSerialControlMessageTypeAcquire = 1,
    OpalHalSerialControlMessageTypeRelease = 2,
    OpalHalSerialControlMessageTypeIsBusy = 3,
    OpalHalSerialControlMessageTypeLogging = 4,
} OpalHalSerialControlMessageType;

// Creates the control, its queue and the service thread (768 bytes of
// stack, priority 18), logging off. Called once by the hardware start-up.
void opal_hal_serial_control_init(void);
// The port's handle, or null while it is in use. The port is not
// initialised by this call: the user initialises it. Acquiring the log port
// moves the log off it first.
// Stops the system: an id of 6 or more.
OpalHalSerialHandle* opal_hal_serial_control_acquire(OpalHalSerialId id);
// Gives the handle back; the control deinitialises the port (and puts the log
// back on it when it is the log port).
// Stops the system: a null handle, a handle that is not lent out.
void opal_hal_serial_control_release(OpalHalSerialHandle* handle);
// Whether the port is lent out (or carries the log).
// Stops the system: an id of 6 or more.
bool opal_hal_serial_control_is_busy(OpalHalSerialId id);
// Moves the log to port `id` at `baud_rate`; OpalHalSerialIdMax turns
// logging off. Does nothing before serial control is initialised.
// Stops the system: an id above 6, a rate outside 9600 to 4,000,000 or one
// the port does not support.
void opal_hal_serial_control_set_logging_config(OpalHalSerialId id, uint32_t baud_rate);
