// Runs a loaded image on the emulated Cortex-M33 against the hardware
// models (see sim_m33_core.cpp for what is modelled). Called as the
// firmware entry of a device run; it never returns: the run ends as the
// hardware would (reset, a crash, the time limit, ...).
#pragma once

#include <cstdint>

#include "sim/m33/sim_m33_image.h"

[[noreturn]] void sim_m33_run(const SimM33Image& image);
// Instructions executed so far (those of fast-forwarded passes included).
uint64_t sim_m33_instructions();
// Of those, the instructions of idle passes the clock was advanced over
// instead of running them (see sim_m33_core.cpp, "the spin fast-forward").
uint64_t sim_m33_skipped_instructions();
// On by default; off runs every pass (to compare, or to measure).
void sim_m33_set_fast_forward(bool enabled);
// A word of the emulated SRAM (tests look at what a program left there).
uint32_t sim_m33_read32(uint32_t address);
// Bytes of the emulated SRAM; false when they do not all lie in it.
bool sim_m33_read(uint32_t address, void* out, uint32_t size);

// A debugger's breakpoint: before the instruction at `address` runs, `fn`
// gets r0..r3 (at a function's entry, its first four arguments). It runs
// inside the emulator: it may look at memory, schedule model events or end
// the run. Set before sim_m33_run.
using SimM33Breakpoint = void (*)(const uint32_t args[4], void* context);
void sim_m33_add_breakpoint(uint32_t address, SimM33Breakpoint fn, void* context);

// The last processor fault the core took (exception 0: none so far): the
// exception entered (3 HardFault, 5 BusFault, 6 UsageFault), the fault
// status registers as its handler finds them, the address the fault is
// about (the data address of a bus fault, the instruction's of a usage
// fault) and the return address stacked for it (for a usage fault the
// faulting instruction; for a bus fault the start of the emulator's block
// that holds it, as Unicorn gives no more precise one).
struct SimM33Fault {
    int exception = 0;
    uint32_t cfsr = 0, hfsr = 0, bfar = 0;
    uint32_t address = 0;
    uint32_t stacked_pc = 0;
};
SimM33Fault sim_m33_last_fault();
