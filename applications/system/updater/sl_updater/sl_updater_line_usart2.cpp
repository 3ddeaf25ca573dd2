// The chip's line on the device: USART2 borrowed from serial control, the
// reset and boot-select lines through the power HAL.
#include "applications/system/updater/sl_updater/sl_updater.h"
#include "lib/opal/core/base.h"
#include "opal_hal/opal_hal_power.h"
#include "opal_hal/opal_hal_serial.h"
#include "opal_hal/opal_hal_serial_control.h"

namespace {

// Drives the chip's line over USART2 behind the updater's table of line functions. Opening
// acquires the port and stores its handle and the receiver in one file-level record; from then on
// the interrupt callback passes incoming bytes to that receiver, while sending and rate changes
// use the same handle. The record holds a single connection, so opening must succeed before any
// call except the chip reset, and closing ends its use.
struct Usart2Line {
    OpalHalSerialHandle* handle;
    SlUpdaterLineRx rx;
    void* rx_context;
};

Usart2Line g_usart2;

// Interrupt context: the FIFO is emptied into the receiver in one call.
void usart2_rx_callback(OpalHalSerialHandle* handle, OpalHalSerialRxEvent events, void*) {
    if (!(events & OpalHalSerialRxEventData)) return;
    uint8_t bytes[16];
    size_t n = 0;
    while (opal_hal_serial_rx_available(handle)) {
        bytes[n++] = opal_hal_serial_rx(handle);
        if (n == sizeof(bytes)) {
            g_usart2.rx(bytes, n, g_usart2.rx_context);
            n = 0;
        }
    }
    if (n > 0) g_usart2.rx(bytes, n, g_usart2.rx_context);
}

bool usart2_open(void*, uint32_t baud_rate, SlUpdaterLineRx rx, void* rx_context) {
    OpalHalSerialHandle* handle = opal_hal_serial_control_acquire(OpalHalSerialIdUsart2);
    if (!handle) return false;
    g_usart2 = {handle, rx, rx_context};
    opal_hal_serial_init(handle, baud_rate);
    opal_hal_serial_set_config(
        handle, OpalHalSerialConfigDataBits8, OpalHalSerialConfigParityNone, OpalHalSerialConfigStopBits_1);
    opal_hal_serial_set_callback(handle, nullptr, usart2_rx_callback, nullptr);
    opal_hal_serial_async_rx_start(handle, false);
    return true;
}

void usart2_close(void*) {
    // Reception ends and the callback is detached before the record is cleared; an interrupt
    // arriving after that would call a null receiver.
    opal_hal_serial_async_rx_stop(g_usart2.handle);
    opal_hal_serial_set_callback(g_usart2.handle, nullptr, nullptr, nullptr);
    opal_hal_serial_control_release(g_usart2.handle);
    g_usart2 = {};
}

void usart2_send(void*, const uint8_t* data, size_t size) {
    opal_hal_serial_tx(g_usart2.handle, data, size, OpalWaitForever);
}

uint32_t usart2_set_baud_rate(void*, uint32_t baud_rate) {
    opal_hal_serial_set_baud_rate(g_usart2.handle, baud_rate);
    return opal_hal_serial_get_baud_rate(g_usart2.handle);
}

bool usart2_detect_baud_rate(void*, uint32_t timeout_ms, uint32_t* baud_rate) {
    // The rate is read back even after a timeout, so the output is written either way and only the
    // return value tells whether detection succeeded.
    const bool detected =
        opal_hal_serial_set_auto_baud_rate(g_usart2.handle, OpalHalSerialAutoBaudRateMode0x55Frame, timeout_ms);
    *baud_rate = opal_hal_serial_get_baud_rate(g_usart2.handle);
    return detected;
}

void usart2_reset_chip(void*, bool to_dfu) { opal_hal_power_reset_917(to_dfu); }

} // namespace

extern const SlUpdaterLine sl_updater_line_usart2 = {
    usart2_open,
    usart2_close,
    usart2_send,
    usart2_set_baud_rate,
    usart2_detect_baud_rate,
    usart2_reset_chip,
};
