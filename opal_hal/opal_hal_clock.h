// The clock tree: 4 MHz reset clock before the kernel, then a 16 MHz crystal
// through PLL1 to a 160 MHz system clock, and the kernel-clock queries the
// drivers compute their dividers from.
#pragma once

#include <stdint.h>

typedef enum : uint8_t {
    OpalHalClockHwSdMmc12 = 0,
    OpalHalClockHwSAI1 = 1,
} OpalHalClockHW;

// System clock value 4 MHz; SysTick counting 1 ms on it without its interrupt.
void opal_hal_clock_init_early(void);
// Brings the clock tree up to 160 MHz and starts the 1 kHz kernel tick;
// logs "Init OK". Every wait here has no time-out: a clock that never starts
// hangs the start-up.
void opal_hal_clock_init(void);
// Nothing to undo before handing over to another image.
void opal_hal_clock_deinit_early(void);
// 160000000 for SDMMC1/2 and SAI1 when their kernel clock is PLL1P at
// 160 MHz; any other set-up is a failed check, an unknown id stops with
// "Unknown hardware".
uint32_t opal_hal_clock_get_freq(OpalHalClockHW hw);
