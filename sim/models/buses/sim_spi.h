// Model of the SPI1 and SPI2 masters and the devices on their wires.
//
// Method: modelled per frame. A frame written to TXDR waits in the transmit
// FIFO (8 frames) and leaves it 8 clock periods later at the configured rate
// (kernel clock / 2^(MBR + 1), the kernel clock being the model's setting,
// 160 MHz unless changed); the attached device gets each byte with the time
// it completed. Nothing is scheduled per byte: the bytes that completed are
// worked out whenever something looks (a register access of that SPI, a
// change of its device or clock, sim_spi_take_sent, sim_spi_settle), in
// order and each with its own end time.
//
// Hand-over: a device that takes bytes one at a time (on_byte) gets them at
// every look and answers the byte it shifts back. A device that takes runs
// (on_bytes) gets them only when someone outside the bus looks
// (sim_spi_settle, sim_spi_set_device, sim_spi_take_sent) or the model's run
// store is full, so a frame costs a call or two rather than one per byte.
// Chip selects are GPIO pins: a device watches them through the GPIO model;
// one that reads a pin when it gets bytes sees it as it is at the hand-over,
// so it calls sim_spi_settle from the pin's listener when the level at the
// end time matters (the firmware changes such pins only after TXC).
//
// Busy-waits: a read of SR made one access's time after the firmware's
// previous access to that SPI (the shortest gap seen between two of its
// accesses, so nothing else took time in between) is a poll when it answers
// what that previous access, a read of SR, answered, or when it finds the
// FIFO full right after a TXDR write once a poll has been seen. Such a read
// spends at once the reads the poll would make until the status changes by
// itself (a byte leaving a full FIFO, the last byte ending), on the poll's
// own rhythm, and answers the new status. It does so only when no event,
// tick or pending interrupt could come before then, so the clock, every
// event and every later access are the same as read by read; only the
// host's work goes (and a loop that counts its reads counts fewer).
//
// Stricter than the device: changing CFG1/CFG2 while the peripheral is
// enabled, writing TXDR while it is disabled, not started (CSTART) or with the
// FIFO full are model faults.
//
// SPI2's row feed (the front panel's row selection): with CFG1.TXDMAEN, the
// GPDMA channel on SPI2's TX request (9) triggered by TIM5's update (trigger
// input 46, one burst of a byte per trigger) moves one byte into the FIFO
// every scan line, which the SPI shifts into the 74HC595 chain and TIM5's
// channel 2 latches. The feed is computed, not ticked: the bytes of the
// lines that passed are pulled from the channel whenever something looks
// (the firmware changes the SPI, the channel or TIM5, a test or device asks
// for the rows), and a host event is scheduled only for the line whose byte
// completes (or half-completes) the channel's block while the firmware has
// that interrupt enabled. Each byte is taken as latched in its own line. When
// many passes of a self-linked table went by unobserved, only the last pass
// is pulled (the flags it sets are the same). A TX DMA channel on SPI2
// without that trigger is a model fault (not modelled).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum SimSpiBus : uint32_t {
    SimSpi1 = 0,
    SimSpi2 = 1,
    SimSpiCount = 2,
};

// A device takes either bytes (on_byte) or runs (on_bytes, used when set).
struct SimSpiDevice {
    // A byte the master sent, when its last bit ended; returns what the
    // device shifted back.
    uint8_t (*on_byte)(void* context, uint8_t byte, uint64_t end_ns);
    void* context;
    // Bytes the master sent, in order, each with the time its last bit
    // ended (what the device shifts back is not kept by this master).
    void (*on_bytes)(void* context, const uint8_t* bytes, const uint64_t* end_ns, size_t length) = nullptr;
};

void sim_spi_attach();
void sim_spi_reset();
void sim_spi_set_device(SimSpiBus bus, const SimSpiDevice* device);
// Hands the device the bytes that completed by `until_ns` (at most now).
void sim_spi_settle(SimSpiBus bus, uint64_t until_ns);
// Every byte sent since the last call; clears them.
std::string sim_spi_take_sent(SimSpiBus bus);
// Whether both buses keep that record (they do from the start). A program
// that never reads it turns it off: it grows with every frame of a run.
void sim_spi_keep_sent(bool keep);
void sim_spi_set_kernel_clock_hz(uint32_t hz);

// SPI2's row feed, brought up to the current virtual time.
struct SimSpiRowFeed {
    bool active = false;          // bytes move, one per TIM5 update
    uint64_t lines = 0;           // bytes the feed moved since reset
    std::vector<uint8_t> latched; // the byte last latched at each position of the channel's block
};
const SimSpiRowFeed& sim_spi2_row_feed();
// Called when the feed starts or stops or a latched byte changes (at the
// moments the model looks, see above). Stays set across resets.
void sim_spi2_set_row_observer(void (*observer)(void* context), void* context);
