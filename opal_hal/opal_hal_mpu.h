// Memory protection: a null-pointer guard over the first 1 MiB and a 32-byte
// read-only guard at the bottom of the running thread's stack.
#pragma once

#include <stdint.h>

typedef enum : uint8_t {
    OpalHalMpuRegionNull = 0,
    OpalHalMpuRegionStack = 1,
} OpalHalMpuRegion;

typedef enum : uint8_t {
    OpalHalMpuAttributesIndexNull = 0,
    OpalHalMpuAttributesIndexStack = 1,
} OpalHalMpuAttributesIndex;

// Attributes and the null guard; logs "Initialization successful".
void opal_hal_mpu_init(void);
// Moves the stack guard to the 32 bytes at `stack` rounded up to a multiple
// of 32. Called by the kernel on every context switch.
void opal_hal_mpu_set_stack_protection(uint32_t* stack);
