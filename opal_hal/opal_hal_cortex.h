// Core timing and control: cycle-counter delays and time-outs, system reset,
// and the jump into another image.
//
// Rule: delays and timers take microseconds below
// 0xFFFFFFFF / (core clock / 1000000) (about 26.8 s at 160 MHz); longer ones
// are a failed check.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct {
    uint32_t start; // cycle counter at the start
    uint32_t value; // length in cycles
} OpalHalCortexTimer;

typedef enum : uint8_t {
    OpalHalCortexJumpDFU = 0,   // the chip's system-memory bootloader
    OpalHalCortexJumpSRAM = 1,  // an image in SRAM
    OpalHalCortexJumpFlash = 2, // the image in flash
} OpalHalCortexJumpType;

// The core clock in Hz (4 MHz after reset, 160 MHz after the clock bring-up).
extern uint32_t SystemCoreClock;

// Trace and debug monitor on, cycle counter from 0, flash prefetch, the
// instruction cache 1-way and enabled.
void opal_hal_cortex_init_early(void);

// Busy-waits `microseconds` on the cycle counter.
void opal_hal_cortex_delay_us(uint32_t microseconds);
// A time-out of `microseconds` starting now.
OpalHalCortexTimer opal_hal_cortex_timer_get(uint32_t microseconds);
// True once the time-out has run out (wrap-safe).
bool opal_hal_cortex_timer_is_expired(OpalHalCortexTimer timer);

// Requests a system reset and waits for it; never returns.
[[noreturn]] void opal_hal_cortex_system_reset(void);

// Hands the processor to the image selected by `type`. A return is a failed
// check ("Jump failed"); an unknown type is "Invalid parameter".
void opal_hal_cortex_jump(OpalHalCortexJumpType type);
