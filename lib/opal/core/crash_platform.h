// Platform operations of the crash report: the parts that touch the
// processor itself. The device half (crash_platform_cortexm.cpp) uses the
// core's registers; the virtual device supplies a host half.
#pragma once

#include <stdint.h>

// Fills r0..r11 and the link register (13 words) as the failing code left them.
void opal_crash_platform_capture_registers(uint32_t registers[13]);
// The core debug halting-control register's debug-enable bit.
bool opal_crash_platform_is_debugger_attached(void);
// Restores r0..r11 and halts for good with interrupts disabled: with a
// debugger a breakpoint then wait-for-interrupt, repeated; without one,
// wait-for-interrupt for ever. `message` is the crash's message text.
[[noreturn]] void opal_crash_platform_halt(const uint32_t registers[13], bool debugger, const char* message);
