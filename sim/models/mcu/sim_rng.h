// Model of the random number generator: a seeded deterministic sequence
// (so runs are reproducible), DRDY while enabled, and injectable clock and
// seed errors.
//
// Stricter than the device: reading DR while the generator is off, or while
// no word is ready, is reported as a fault. A seed error clears once SEIS has
// been cleared and the twelve words of the output buffer have been read away.
#pragma once

#include <cstdint>

void sim_rng_attach(uint64_t seed);
void sim_rng_system_reset();

// Test-facing side.
void sim_rng_inject_clock_error();
void sim_rng_inject_seed_error();
// Words read from DR since the attach (discarded ones included).
uint32_t sim_rng_words_read();
// The next word the generator will give (without taking it).
uint32_t sim_rng_peek();
