// SlUpdater: installs one SiWx917 image through the chip's ROM bootloader.
// An attempt resets the chip into its bootloader, runs the bootloader dialog
// on the updater's own event loop (the idle watchdog, a 100 ms tick for the
// install progress, received text through a 512-byte stream buffer) and
// resets the chip into normal operation again.
//
// The serial line to the chip and its reset lines are reached through
// `SlUpdaterLine` (USART2 unless another line is installed); the updater
// runs in the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "applications/system/updater/sl_updater/sl_updater_dialog.h"

// Received bytes, from interrupt context.
typedef void (*SlUpdaterLineRx)(const uint8_t* data, size_t size, void* context);

// The chip's UART and reset lines.
struct SlUpdaterLine {
    // Borrows the port, sets it up at `baud_rate` (8N1) and starts reception
    // into `rx`. False when the port cannot be borrowed.
    bool (*open)(void* line, uint32_t baud_rate, SlUpdaterLineRx rx, void* rx_context);
    // Stops reception and gives the port back.
    void (*close)(void* line);
    // Transmits the bytes with no timeout.
    void (*send)(void* line, const uint8_t* data, size_t size);
    // Switches the rate; returns the rate the port now reports.
    uint32_t (*set_baud_rate)(void* line, uint32_t baud_rate);
    // Measures the rate of the next 0x55 received within `timeout_ms` and keeps it.
    bool (*detect_baud_rate)(void* line, uint32_t timeout_ms, uint32_t* baud_rate);
    // Pulses the chip's reset; `to_dfu` holds boot-select low through it.
    void (*reset_chip)(void* line, bool to_dfu);
};

// USART2 and the chip's reset lines on this device; the line in use until
// another is installed.
extern const SlUpdaterLine sl_updater_line_usart2;

// Installs the line every updater uses; null puts USART2 back.
void sl_updater_line_set(const SlUpdaterLine* line, void* context);

inline constexpr size_t sl_updater_rx_buffer_size = 512;
inline constexpr uint32_t sl_updater_tick_ms = 100;

struct SlUpdater;

// Needs the "storage" record.
SlUpdater* sl_updater_alloc();
void sl_updater_free(SlUpdater* updater);

void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context);

// One attempt. Null updater or path, or a throttle above 6, is fatal.
// @retval true  the bootloader reported a successful install
// @retval false "Failed to open firmware file", the port lent to someone
//               else ("Serial port unavailable"), or the dialog failed
//               (watchdog, Kermit error, install failure, lost bytes)
bool sl_updater_run(SlUpdater* updater, const char* firmware_path, bool is_stack_image, uint8_t install_timeout_seconds,
    uint8_t baud_throttle);
