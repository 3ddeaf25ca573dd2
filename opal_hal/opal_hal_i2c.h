// I2C: shared buses, device handles and the master transaction engine.
//
// Rule: a driver acquires its handle before a transfer and releases it after;
// the bus mutex serialises users across threads and the peripheral and pins
// are powered only while a handle holds the bus. Transfers poll in the
// calling thread. Addresses are 7-bit addresses given pre-shifted (the 8-bit
// form with the read/write bit 0), as the transfer control register takes them.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "opal_hal/regs/i2c.h"

typedef enum : uint32_t {
    OpalHalI2cBusEventInit = 0,
    OpalHalI2cBusEventDeinit = 1,
    OpalHalI2cBusEventLock = 2,
    OpalHalI2cBusEventUnlock = 3,
    OpalHalI2cBusEventActivate = 4,
    OpalHalI2cBusEventDeactivate = 5,
} OpalHalI2cBusEvent;

typedef enum : uint32_t {
    OpalHalI2cBusHandleEventActivate = 0,
    OpalHalI2cBusHandleEventDeactivate = 1,
} OpalHalI2cBusHandleEvent;

typedef enum : uint32_t {
    OpalHalI2cBeginStart = 0,   // new start condition
    OpalHalI2cBeginRestart = 1, // repeated start after a paused or restart-awaiting transfer
    OpalHalI2cBeginResume = 2,  // continue without a start
} OpalHalI2cBegin;

typedef enum : uint32_t {
    OpalHalI2cEndStop = 0,         // stop condition at the end
    OpalHalI2cEndAwaitRestart = 1, // no stop; the next transfer restarts
    OpalHalI2cEndPause = 2,        // no stop; the next transfer resumes
} OpalHalI2cEnd;

typedef struct OpalHalI2cBus OpalHalI2cBus;
typedef struct OpalHalI2cBusHandle OpalHalI2cBusHandle;

typedef void (*OpalHalI2cBusEventCallback)(OpalHalI2cBus* bus, OpalHalI2cBusEvent event);
typedef void (*OpalHalI2cBusHandleEventCallback)(OpalHalI2cBusHandle* handle, OpalHalI2cBusHandleEvent event);

struct OpalHalI2cBus {
    I2C_TypeDef* i2c;
    OpalHalI2cBusHandle* current_handle; // the handle holding the bus, or null
    OpalHalI2cBusEventCallback callback;
};

struct OpalHalI2cBusHandle {
    OpalHalI2cBus* bus;
    OpalHalI2cBusHandleEventCallback callback;
};

// Takes the bus for `handle` (waits for the mutex as long as needed), powers
// it and configures the peripheral for the handle.
// Failed checks: a null handle, the bus held by a handle without the mutex.
void opal_hal_i2c_acquire(OpalHalI2cBusHandle* handle);
// Failed checks: a null handle, a handle that does not hold the bus.
void opal_hal_i2c_release(OpalHalI2cBusHandle* handle);

// One transaction within `timeout` ms: true when every byte moved and the
// end condition came in time. False: the bus stayed busy, no acknowledge
// (the transfer ends early with a stop), or the time ran out.
// Failed checks: a handle that does not hold the bus, null data with a
// non-zero size.
bool opal_hal_i2c_tx_ext(OpalHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data, size_t size,
    OpalHalI2cBegin begin, OpalHalI2cEnd end, uint32_t timeout);
bool opal_hal_i2c_rx_ext(OpalHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
    OpalHalI2cBegin begin, OpalHalI2cEnd end, uint32_t timeout);
// Start, write, stop. Failed check: a timeout of 0.
bool opal_hal_i2c_tx(OpalHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout);
// A complete write transaction, then a complete read transaction.
bool opal_hal_i2c_trx(OpalHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
    uint8_t* rx_data, size_t rx_size, uint32_t timeout);
// Register access of devices with 8-bit register numbers. A null handle is a
// failed check.
bool opal_hal_i2c_read_reg_8(
    OpalHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data, uint32_t timeout);
bool opal_hal_i2c_read_mem(
    OpalHalI2cBusHandle* handle, uint8_t address, uint8_t start_reg, uint8_t* data, size_t length, uint32_t timeout);
bool opal_hal_i2c_write_reg_8(
    OpalHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t data, uint32_t timeout);
// The high byte first.
bool opal_hal_i2c_write_reg_16(
    OpalHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t data, uint32_t timeout);
