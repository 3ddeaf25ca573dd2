// Resets of the microcontroller and of the SiWx917, and whether the idle
// thread may sleep.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct {
    volatile uint8_t insomnia; // components that forbid sleep; nothing raises it here
} OpalHalPower;

extern OpalHalPower opal_hal_power;

// System reset of the microcontroller; never returns.
[[noreturn]] void opal_hal_power_reset(void);
// Pulses the SiWx917's reset line; with `to_dfu` its boot-select (SWO) line
// is held low through the pulse so that it starts in its bootloader.
// Thread context: it sleeps 20 ms (170 ms with `to_dfu`).
void opal_hal_power_reset_917(bool to_dfu);
// True while no component holds insomnia.
bool opal_hal_power_sleep_available(void);
