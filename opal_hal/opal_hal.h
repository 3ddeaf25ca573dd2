// The hardware start-up sequences.
#pragma once

// Before the kernel starts, on the 4 MHz reset clock.
void opal_hal_init_early(void);
// In the first thread: the clock tree to 160 MHz before every clock-dependent driver.
void opal_hal_init(void);
// Before handing the processor to another image.
void opal_hal_deinit_early(void);
