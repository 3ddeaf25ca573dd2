// SPI: shared buses, device handles and polled transmission.
//
// Rule: a driver acquires its handle before a transfer and releases it
// after; acquisition applies the handle's preset, enables the peripheral and
// selects the device (CS low); release deselects it and disables the
// peripheral.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "opal_hal_gpio.h"
#include "opal_hal/regs/spi.h"

typedef enum : uint32_t {
    OpalHalSpiBusEventInit = 0,
    OpalHalSpiBusEventDeinit = 1,
    OpalHalSpiBusEventLock = 2,
    OpalHalSpiBusEventUnlock = 3,
    OpalHalSpiBusEventActivate = 4,
    OpalHalSpiBusEventDeactivate = 5,
} OpalHalSpiBusEvent;

typedef enum : uint32_t {
    OpalHalSpiBusHandleEventInit = 0,
    OpalHalSpiBusHandleEventDeinit = 1,
    OpalHalSpiBusHandleEventActivate = 2,
    OpalHalSpiBusHandleEventDeactivate = 3,
} OpalHalSpiBusHandleEvent;

// A preset in register terms: each field is the value of its register field
// (already in position where the field is a bit), as CFG1/CFG2/CRCPOLY take it.
typedef struct {
    uint32_t mode;            // CFG2 MASTER or 0
    uint32_t transfer_dir;    // CFG2 COMM (00 full duplex, 01 transmit only, 10 receive only, 11 half duplex)
    uint32_t data_width;      // CFG1 DSIZE (frame bits - 1)
    uint32_t clk_polarity;    // CFG2 CPOL or 0
    uint32_t clk_phase;       // CFG2 CPHA or 0
    uint32_t nss_mode;        // CFG2 SSM or 0 (software slave select)
    uint32_t baud_prescaller; // CFG1 MBR: kernel clock / 2^(value + 1)
    uint32_t bit_order;       // CFG2 LSBFRST or 0
    uint32_t crc_mode;        // CFG1 CRCEN or 0
    uint32_t crc_poly;        // CRCPOLY
} OpalHalSpiBusCfg;

typedef struct OpalHalSpiBus OpalHalSpiBus;
typedef struct OpalHalSpiBusHandle OpalHalSpiBusHandle;

typedef void (*OpalHalSpiBusEventCallback)(OpalHalSpiBus* bus, OpalHalSpiBusEvent event);
typedef void (*OpalHalSpiBusHandleEventCallback)(OpalHalSpiBusHandle* handle, OpalHalSpiBusHandleEvent event);

struct OpalHalSpiBus {
    SPI_TypeDef* spi;
    OpalHalSpiBusEventCallback callback;
    OpalHalSpiBusHandle* current_handle; // the handle holding the bus, or null
};

struct OpalHalSpiBusHandle {
    OpalHalSpiBus* bus;
    OpalHalSpiBusHandleEventCallback callback;
    const GpioPin* miso; // may be null
    const GpioPin* mosi;
    const GpioPin* sck;
    const GpioPin* cs;
};

// Failed check: a null argument.
void opal_hal_spi_bus_init(OpalHalSpiBus* bus);
void opal_hal_spi_bus_handle_init(OpalHalSpiBusHandle* handle);
// Failed checks: a null handle, the bus held by a handle without the lock.
void opal_hal_spi_acquire(OpalHalSpiBusHandle* handle);
// Failed checks: a null handle, a handle that does not hold the bus.
void opal_hal_spi_release(OpalHalSpiBusHandle* handle);
// Writes the bytes as the transmit FIFO has room and waits until the last
// has left (no time limit: `timeout` is not used); answers true.
// Failed checks: a handle that does not hold the bus, a null buffer, size 0.
bool opal_hal_spi_bus_tx(OpalHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout);
// Applies a preset to a disabled peripheral (the handles' Activate events).
// Failed check: the peripheral is enabled.
void opal_hal_spi_apply_preset(SPI_TypeDef* spi, const OpalHalSpiBusCfg* preset);
