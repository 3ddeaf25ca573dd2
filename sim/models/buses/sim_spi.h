// Model of the SPI1 and SPI2 masters and the devices on their wires.
//
// Method: modelled per frame. A frame written to TXDR waits in the transmit
// FIFO (8 frames) and leaves it 8 clock periods later at the configured rate
// (kernel clock / 2^(MBR + 1), the kernel clock being the model's setting,
// 160 MHz unless changed); the attached device gets each byte as it completes
// and answers the byte it shifts back. Chip selects are GPIO pins: a device
// watches them through the GPIO model.
//
// Stricter than the device: changing CFG1/CFG2 while the peripheral is
// enabled, writing TXDR while it is disabled, not started (CSTART) or with the
// FIFO full are model faults.
#pragma once

#include <cstdint>
#include <string>

enum SimSpiBus : uint32_t {
    SimSpi1 = 0,
    SimSpi2 = 1,
    SimSpiCount = 2,
};

struct SimSpiDevice {
    // A byte the master sent, when its last bit ended; returns what the
    // device shifted back.
    uint8_t (*on_byte)(void* context, uint8_t byte, uint64_t end_ns);
    void* context;
};

void sim_spi_attach();
void sim_spi_reset();
void sim_spi_set_device(SimSpiBus bus, const SimSpiDevice* device);
// Every byte sent since the last call; clears them.
std::string sim_spi_take_sent(SimSpiBus bus);
void sim_spi_set_kernel_clock_hz(uint32_t hz);
