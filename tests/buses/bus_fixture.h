// Running bus and serial-port code on a fresh virtual device: the hardware
// start-up steps those drivers need (bus clocks held in reset, GPIO ports,
// DMA clocks, the I2C and SPI bus mutexes, the clock tree at 160 MHz), then
// the test body in a firmware thread.
#pragma once

#include <cstdint>
#include <functional>

#include "tests/hal/hal_fixture.h"

DeviceRun bus_run(std::function<void()> body, DeviceRunOptions options = {});

// Virtual time in microseconds since boot.
uint64_t bus_now_us();

// Reprograms SPI1's prescaler while a handle holds the bus (the peripheral
// must be off for that) and starts it again.
void bus_spi1_set_prescaler(uint32_t mbr);
