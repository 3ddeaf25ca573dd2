// Driving the front panel's hardware from a test as the panel's drivers do:
// OCTOSPI1 on two lines at 20 MHz fed by a GPDMA channel (request 40), TIM5
// with an 18 us scan line (compare 1 at 17.0 us, latch at 17.6 us), TIM8
// making 138 GCLK periods on every line, and SPI2 fed one row-select byte a
// line by a self-linked GPDMA list triggered by TIM5.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kFrameChannel = 11;
constexpr uint32_t kRowChannel = 10;
constexpr uint64_t kLineNs = 18000;
constexpr uint64_t kCycleNs = 24 * kLineNs;

// The active row-select table and the blank one.
extern const uint8_t kActiveRows[24];
extern const uint8_t kBlankRows[24];

void front_hw_bus_init();
// Sets the frame channel up for `length` bytes of `buffer` (not enabled).
void front_hw_prepare(const uint8_t* buffer, size_t length);
void front_hw_enable_frame_channel(bool interrupt);
// Busy-waits for the frame channel's idle flag, then clears its TCF.
void front_hw_wait_end();
// The scan with `table` (24 bytes, kept by the caller) as the row-select
// table; the timer is not started.
void front_hw_scan_init(const uint8_t* table);
void front_hw_scan_start();
// Stops the scan's hardware: the row DMA, SPI2, TIM8, TIM5.
void front_hw_scan_stop();
// 40-byte register message of `command` (LE clocks) with the same three
// words for every chip, as the chips expect it: Preactive, then the words.
void front_hw_encode_register(uint8_t* out, int command, uint16_t val0, uint16_t val1, uint16_t val2);
// Writes the five registers of the panel's start-up (ends with EnOp).
void front_hw_write_registers();
// 13824-byte frame of a 72 x 16 picture (3 bytes a pixel, R G B) where every
// channel is 0 or 255: 255 as the full grey word.
void front_hw_encode_frame(uint8_t* out, const uint8_t* rgb);
