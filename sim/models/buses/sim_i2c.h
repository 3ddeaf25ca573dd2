// Model of the I2C1 bus master and the devices on the bus.
//
// Method: modelled per byte, with no bus timing: a start condition addresses
// the device at the 7-bit address (the transfer control register takes the
// 8-bit form), which acknowledges or not; each byte moves as soon as the
// firmware writes TXDR or reads RXDR. A missing acknowledge (no device at the
// address, or the device refusing a byte) sets NACKF and ends the transfer
// with a stop condition (STOPF). The byte counter's end follows RELOAD and
// AUTOEND: TCR, automatic stop, or TC awaiting a restart or stop.
//
// Stricter than the device: writing TXDR without TXIS, a start while a
// transfer is in progress, or a transfer with the peripheral disabled are
// model faults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A device on the bus. Every callback may be null (the device then
// acknowledges and reads as 0xFF).
struct SimI2cDeviceOps {
    // Addressed by a start (or a repeated start); false: no acknowledge.
    bool (*start)(void* context, bool read);
    // A byte from the master; false: no acknowledge.
    bool (*write)(void* context, uint8_t byte);
    // The next byte for the master.
    uint8_t (*read)(void* context);
    // Stop condition.
    void (*stop)(void* context);
};

// One programming of the transfer control register that began or continued
// a transfer, for tests.
struct SimI2cChunk {
    uint8_t address7;
    bool read;
    bool start; // with a start condition
    uint32_t nbytes;
    bool reload;
    bool autoend;
};

void sim_i2c_attach();
void sim_i2c_reset();
// Puts a device at `address7` (0..127); a second one there replaces the first.
void sim_i2c_add_device(uint8_t address7, const SimI2cDeviceOps* ops, void* context);
void sim_i2c_remove_device(uint8_t address7);
// The chunks since the last call; clears them.
std::vector<SimI2cChunk> sim_i2c_take_chunks();
