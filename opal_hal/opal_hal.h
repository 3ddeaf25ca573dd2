// The two hardware start-up sequences.
#pragma once

// Before the kernel starts: cortex, clock, bus, DMA, resources, OS timer,
// SPI configuration, I2C, RTC, NVM, version.
void opal_hal_init_early(void);
// In the first thread: MPU, clock, NVM, SD/MMC, RNG, serial control, RTC,
// interrupts, flash, SPI configuration, I2C, USB, SAI.
void opal_hal_init(void);
