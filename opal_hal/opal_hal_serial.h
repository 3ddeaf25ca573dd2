// Serial ports: the USART/UART peripherals as byte-oriented ports.
//
// Rule: a port is used only by the thread that holds its handle (serial
// control lends the handles out); the callbacks run in interrupt context and
// may only move bytes into a queue or buffer. A null handle, or a handle
// whose port is not initialised, stops the system in every call below unless
// stated otherwise.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "opal_hal_serial_control.h"

typedef struct OpalHalSerialHandle {
    OpalHalSerialId id;
    bool in_use; // lent to a user (or carrying the log)
} OpalHalSerialHandle;

typedef enum : uint32_t {
    OpalHalSerialRxEventData = 1,
    OpalHalSerialRxEventIdle = 2, // never generated
    OpalHalSerialRxEventFrameError = 4,
    OpalHalSerialRxEventNoiseError = 8,
    OpalHalSerialRxEventParityError = 16,
    OpalHalSerialRxEventOverrunError = 32,
} OpalHalSerialRxEvent;

typedef enum : uint32_t {
    OpalHalSerialTxEventComplete = 1,
} OpalHalSerialTxEvent;

typedef void (*OpalHalSerialRxCallback)(OpalHalSerialHandle* handle, OpalHalSerialRxEvent events, void* context);
typedef void (*OpalHalSerialTxCallback)(OpalHalSerialHandle* handle, OpalHalSerialTxEvent event, void* context);

typedef enum : uint32_t {
    OpalHalSerialConfigDataBits7 = 0,
    OpalHalSerialConfigDataBits8 = 1,
    OpalHalSerialConfigDataBits9 = 2,
} OpalHalSerialConfigDataBits;

typedef enum : uint32_t {
    OpalHalSerialConfigParityNone = 0,
    OpalHalSerialConfigParityEven = 1,
    OpalHalSerialConfigParityOdd = 2,
} OpalHalSerialConfigParity;

typedef enum : uint32_t {
    OpalHalSerialConfigStopBits_0_5 = 0,
    OpalHalSerialConfigStopBits_1 = 1,
    OpalHalSerialConfigStopBits_1_5 = 2,
    OpalHalSerialConfigStopBits_2 = 3,
} OpalHalSerialConfigStopBits;

typedef enum : uint32_t {
    OpalHalSerialDirectionNone = 0,
    OpalHalSerialDirectionTx = 1,
    OpalHalSerialDirectionRx = 2,
    OpalHalSerialDirectionTxRx = 3,
} OpalHalSerialDirection;

typedef enum : uint32_t {
    OpalHalSerialHwFlowControlNone = 0,
    OpalHalSerialHwFlowControlRts = 1,
    OpalHalSerialHwFlowControlCts = 2,
    OpalHalSerialHwFlowControlRtsCts = 3,
} OpalHalSerialHwFlowControl;

typedef enum : uint32_t {
    OpalHalSerialAutoBaudRateModeStartBit = 0,
    OpalHalSerialAutoBaudRateModeFallingEdge = 1,
    OpalHalSerialAutoBaudRateMode0x7FFrame = 2,
    OpalHalSerialAutoBaudRateMode0x55Frame = 3,
} OpalHalSerialAutoBaudRateMode;

#define OPAL_HAL_SERIAL_BAUD_RATE_MIN 10u
#define OPAL_HAL_SERIAL_BAUD_RATE_MAX 20000000u

// --- life cycle ------------------------------------------------------------------
// Port state, two DMA channels (transmit, then receive), system clock as the
// kernel clock, bus clock on, TxRx, 8N1 at `baud_rate`, no flow control,
// FIFO mode; enabled and both FIFOs cleared.
// Stops the system: an initialised port, no free DMA channel, an unsupported rate.
void opal_hal_serial_init(OpalHalSerialHandle* handle, uint32_t baud_rate);
// Waits until what was written has left the port, then disables it, frees
// the DMA channels, puts the pins to analog, stops the bus clock and frees the
// state. No effect on a port that is not initialised (a null handle stops).
void opal_hal_serial_deinit(OpalHalSerialHandle* handle);
// Whether the port is initialised (a null handle stops).
bool opal_hal_serial_is_initialised(const OpalHalSerialHandle* handle);
// Disable / enable the peripheral and wait for the acknowledges.
void opal_hal_serial_suspend(OpalHalSerialHandle* handle);
void opal_hal_serial_resume(OpalHalSerialHandle* handle);

// --- settings ----------------------------------------------------------------------
// 10 <= baud_rate <= 20,000,000.
bool opal_hal_serial_is_baud_rate_supported(OpalHalSerialHandle* handle, uint32_t baud_rate);
// Prescaler, oversampling and divider for `baud_rate` from the core clock.
// Stops the system: an unsupported rate.
void opal_hal_serial_set_baud_rate(OpalHalSerialHandle* handle, uint32_t baud_rate);
// The rate the divider, prescaler and oversampling in force give.
uint32_t opal_hal_serial_get_baud_rate(OpalHalSerialHandle* handle);
// Lets the peripheral measure the peer's rate from its next frame (of the
// kind `mode` names) within `timeout_ms`. True only when the measurement
// completed without a detection error; the measured divider then stays in
// force. False on a detection error or when the time ran out (the divider in
// force before stays then).
bool opal_hal_serial_set_auto_baud_rate(
    OpalHalSerialHandle* handle, OpalHalSerialAutoBaudRateMode mode, uint32_t timeout_ms);
// Frame format. Stops the system: a value outside its enumeration.
void opal_hal_serial_set_config(OpalHalSerialHandle* handle, OpalHalSerialConfigDataBits data_bits,
    OpalHalSerialConfigParity parity, OpalHalSerialConfigStopBits stop_bits);
// Pins and transmitter/receiver enables.
// Stops the system: "Serial: Invalid transfer direction" for an unknown direction.
void opal_hal_serial_set_direction(OpalHalSerialHandle* handle, OpalHalSerialDirection direction);
// Only the port with both RTS and CTS pins (Usart1) changes; for the others
// the call does nothing. Stops the system: an unknown value.
void opal_hal_serial_set_hw_flow_control(OpalHalSerialHandle* handle, OpalHalSerialHwFlowControl flow_control);
void opal_hal_serial_set_callback(OpalHalSerialHandle* handle, OpalHalSerialTxCallback tx_callback,
    OpalHalSerialRxCallback rx_callback, void* context);

// --- data ----------------------------------------------------------------------------
// Writes the bytes into the transmit FIFO as it has room, all within one
// deadline of `timeout_ms` (OpalWaitForever: no deadline). Returns the number
// of bytes written, fewer than `size` when the deadline passed.
// Stops the system: a null buffer or a size of 0.
size_t opal_hal_serial_tx(OpalHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms);
bool opal_hal_serial_rx_available(OpalHalSerialHandle* handle);
// The next received byte (call only when a byte is available).
uint8_t opal_hal_serial_rx(OpalHalSerialHandle* handle);
// Interrupt reception: the receive callback gets the events; with
// `report_errors` the error flags raise the interrupt too.
void opal_hal_serial_async_rx_start(OpalHalSerialHandle* handle, bool report_errors);
void opal_hal_serial_async_rx_stop(OpalHalSerialHandle* handle);
// Flushes the transmit and/or receive FIFO and waits until it is empty.
// Stops the system: "Serial: Invalid transfer direction" for an unknown direction.
void opal_hal_serial_clear(OpalHalSerialHandle* handle, OpalHalSerialDirection direction);
