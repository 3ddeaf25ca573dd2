// A virtual UART between the updater's bootloader dialog and the SiWx917
// model, with the updater's event loop around it: the idle watchdog, the
// 100 ms install-progress tick, a 512-byte receive buffer, the reset into the
// bootloader and back. Time is virtual (microseconds) and advances only with
// what happens on the wire, so the same inputs give the same run.
//
// Method: the dialog's transmissions are polled, so the worker is busy for
// each byte's frame time; the loop wakes when the first byte of a chunk has
// arrived (plus `chunk_latency_us`) and takes every byte that has arrived by
// then. A byte sent more than 3 % off the port's rate arrives garbled.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "applications/system/updater/sl_updater/sl_updater_dialog.h"
#include "sim/models/siwx917/siwx917_bootloader_host.h"

struct Siwx917LinkConfig {
    uint32_t chunk_latency_us = 0;      // from a chunk's first byte to the loop taking it
    uint32_t core_clock_hz = 160000000; // the port's kernel clock (its divider rounds the rate)
    size_t rx_buffer_size = 512;
};

struct Siwx917AttemptStats {
    uint64_t start_us = 0, end_us = 0;
    uint64_t upload_start_us = 0, upload_end_us = 0; // Kermit Send-Init to the acknowledged Break
    uint64_t upload_wire_bytes = 0;                  // bytes sent to the chip during the upload
};

class Siwx917Link {
public:
    explicit Siwx917Link(Siwx917BootloaderHost& chip, Siwx917LinkConfig config = {});
    ~Siwx917Link();

    // One updater attempt; true when the chip reported a successful install.
    bool run_attempt(
        const std::vector<uint8_t>& image, bool is_stack_image, uint8_t baud_throttle, uint8_t install_timeout_seconds);

    uint64_t now_us() const { return now_us_; }
    const Siwx917AttemptStats& stats() const { return stats_; }
    Si917BootloaderState state() const { return sl_updater_dialog_get_state(dialog_); }
    uint32_t port_baud() const { return port_baud_; }
    // Every progress report, in order (the upload's from the file reads).
    const std::vector<std::pair<SlUpdaterProgressPhase, uint8_t>>& progress() const { return progress_; }

private:
    static void port_send(void* context, const uint8_t* data, size_t size);
    static uint32_t port_set_baud_rate(void* context, uint32_t baud_rate);
    static bool port_detect_baud_rate(void* context, uint32_t timeout_ms, uint32_t* baud_rate);
    static void port_delay_ms(void* context, uint32_t ms);
    static int32_t port_file_read(void* context, uint8_t* buffer, size_t length);
    static void port_progress(SlUpdaterProgressPhase phase, uint8_t percentage, void* context);

    uint8_t received(const Siwx917WireByte& b) const;
    void note_state();

    Siwx917BootloaderHost& chip_;
    Siwx917LinkConfig config_;
    SlUpdaterDialogPort port_;
    SlUpdaterDialog* dialog_;
    uint64_t now_us_ = 0;
    uint32_t port_baud_ = 115200;
    uint64_t frame_remainder_ = 0; // of the last frame's end, in 1/port_baud_ microseconds
    const std::vector<uint8_t>* image_ = nullptr;
    size_t image_position_ = 0;
    Siwx917AttemptStats stats_;
    std::vector<std::pair<SlUpdaterProgressPhase, uint8_t>> progress_;
};
