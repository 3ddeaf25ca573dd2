// Host side of the kernel's host port: how the virtual device boots its
// first firmware context.
//
// Every firmware context runs on one host thread, the firmware thread, one
// at a time.
#pragma once

// Runs `entry` (normally the firmware's main) as the first firmware context
// on a new firmware thread, and returns at once; the caller (not a firmware
// context) must not touch firmware state afterwards.
void sim_kernel_port_boot(void (*entry)());
// True on the firmware thread (not on the test thread).
bool sim_kernel_port_is_firmware_context();
// Host bytes each firmware context's stack has.
constexpr unsigned long kSimHostStackBytes = 512ul * 1024ul;
// Stack high-water estimate: a firmware word counts for this many bytes of
// host stack (64-bit host code uses about twice the stack of Thumb code).
constexpr unsigned long kSimHostBytesPerStackWord = 8;
