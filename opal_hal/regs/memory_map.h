// Fixed memory areas of the microcontroller that the HAL reaches by address.
// On the virtual device the models map host memory at these same addresses.
#pragma once

#define SRAM1_BASE 0x20000000u
#define SRAM_END 0x20270000u     // initial main stack pointer
#define BKPSRAM_BASE 0x40036400u // 2 KB of battery-backed SRAM
#define BKPSRAM_SIZE 0x800u
#define SYSTEM_MEMORY_BASE 0x0BF90000u // the chip's own bootloader
