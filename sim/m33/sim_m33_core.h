// Runs a loaded image on the emulated Cortex-M33 against the hardware
// models (see sim_m33_core.cpp for what is modelled). Called as the
// firmware entry of a device run; it never returns: the run ends as the
// hardware would (reset, a crash, the time limit, ...).
#pragma once

#include <cstdint>

#include "sim/m33/sim_m33_image.h"

[[noreturn]] void sim_m33_run(const SimM33Image& image);
// Instructions executed so far.
uint64_t sim_m33_instructions();
// A word of the emulated SRAM (tests look at what a program left there).
uint32_t sim_m33_read32(uint32_t address);
