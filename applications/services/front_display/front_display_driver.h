// Front panel LED driver: register set-up, frame encoding and the transfer
// state (warm-up frames, VSYNC commands, completion reports).
//
// Runs on the front display service thread, except
// front_display_driver_frame_start and front_display_driver_transfer_complete,
// which the transfer engine calls from its interrupt handlers. The engine
// (OCTOSPI, DMA, scan timers) is reached through FrontDisplayTransferOps,
// installed with front_display_driver_bind before front_display_driver_init.
#pragma once

#include <cstddef>
#include <cstdint>

#include "applications/services/front_display/front_display_encode.h"

typedef void (*FrontDisplayLoadDoneCallback)(void* context);

typedef struct {
    // Takes the bus and its DMA channel (driver initialisation) and gives back
    // what was taken (driver de-initialisation; harmless when nothing was).
    void (*open)(void* ctx);
    void (*close)(void* ctx);
    // Sends `length` bytes at once and returns when they are out; false when
    // they did not go out within the engine's bound (transfers stuck).
    bool (*write_now)(void* ctx, const uint8_t* buf, size_t length);
    // Arms a frame transfer; the engine starts it at the next scan cycle
    // (calling front_display_driver_frame_start) and reports its end with
    // front_display_driver_transfer_complete.
    void (*arm_frame)(void* ctx, const uint8_t* buf, size_t length);
    // The single VSYNC byte (LE high on three clocks) written ahead of a frame.
    void (*write_vsync)(void* ctx);
    // Row-select outputs: true for the scan table, false for blank rows.
    void (*scan_output_enable)(void* ctx, bool on);
    void (*delay_ms)(void* ctx, uint32_t ms);
} FrontDisplayTransferOps;

// Blank frames completed before the rows turn on.
constexpr uint32_t kFrontDisplayWarmupFrames = 10;
// VSYNC commands sent after initialisation; later frames go without one.
constexpr uint32_t kFrontDisplayVsyncLimit = 10;
// Warm-up gives up after this long without the blank frames completing.
constexpr uint32_t kFrontDisplayStartTimeoutMs = 1000;

void front_display_driver_bind(const FrontDisplayTransferOps* ops, void* ctx);

// Zeroes the driver state, builds the tables, opens the bus and writes the
// chips' registers. False when a register write did not complete (the bus is
// left open: front_display_driver_deinit releases it).
bool front_display_driver_init(uint8_t initial_brightness);
// Releases the bus and its DMA channel. Harmless when never initialised or
// already released.
void front_display_driver_deinit(void);
// Takes effect with the next encoded frame.
void front_display_driver_set_brightness(uint8_t brightness);
void front_display_driver_set_update_callback(FrontDisplayLoadDoneCallback callback, void* context);
// Encodes the frame and arms its transfer. Only when no transfer is in flight.
void front_display_driver_send_frame(const uint8_t* frame);
// Blank frames until the rows are on. Returns false when the warm-up frames
// did not complete within kFrontDisplayStartTimeoutMs (transfers stuck); the
// panel then stays dark.
bool front_display_driver_start(void);

// Interrupt side of the engine.
void front_display_driver_frame_start(void);
void front_display_driver_transfer_complete(void);

uint32_t front_display_driver_refresh_count(void);
uint32_t front_display_driver_vsync_count(void);
