// Hardware random numbers.
//
// Rule: thread context only; the generator is shared through a mutex.
#pragma once

#include <stdint.h>

// RNG clock from the 48 MHz internal oscillator, the mutex, and a seed for
// the C library's pseudo-random generator.
void opal_hal_random_init(void);
// One word from the hardware generator, recovering from clock and seed errors.
uint32_t opal_hal_random_get(void);
