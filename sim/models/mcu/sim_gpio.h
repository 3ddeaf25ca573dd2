// Model of the GPIO ports A to J and of EXTI lines 0 to 15.
//
// Method: each pin has an outside level (driven by a test or another model,
// pulled up or down by its pull setting when nobody drives it). IDR reads
// the output latch for output pins and the outside level otherwise. An
// input edge on a line whose EXTICR selects the pin's port sets the rising
// or falling pending flag when that trigger is enabled, and raises the
// line's interrupt while the line is unmasked. BSRR and BRR are write-only.
#pragma once

#include <cstdint>

void sim_gpio_attach();
void sim_gpio_system_reset();

// Test-facing side. `port` is 0 for A ... 9 for J, `pin` 0..15.
// Drives the pin from outside (an edge may raise its EXTI line).
void sim_gpio_drive(uint32_t port, uint32_t pin, bool level);
// Stops driving it: it floats to its pull level (low without a pull).
void sim_gpio_release(uint32_t port, uint32_t pin);
// The level on the pin: the output latch when it is an output, else the outside level.
bool sim_gpio_level(uint32_t port, uint32_t pin);
// MODER field of the pin: 0 input, 1 output, 2 alternate, 3 analog.
uint32_t sim_gpio_mode(uint32_t port, uint32_t pin);

// Another model that listens to a pin's output level (the SiWx917's reset
// line, a panel's control lines). Called on every change of what the pin
// puts out, with the new level.
using SimGpioListener = void (*)(void* context, uint32_t port, uint32_t pin, bool level);
void sim_gpio_listen(uint32_t port, uint32_t pin, SimGpioListener listener, void* context);
