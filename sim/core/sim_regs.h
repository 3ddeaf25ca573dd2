// Register blocks of the virtual device: how hardware models see the
// firmware's register accesses.
//
// A model attaches to a block object (defined with OPAL_REG_BLOCK_DEFINE) and
// gets a callback for every read and write with the register's byte offset.
// Registers of a block without a model, or that the model passes through,
// behave as plain storage (the proxy's backing word).
//
// Every access is also a point where the CPU model may take pending
// interrupts and where it charges the access time to virtual time, so a
// firmware busy-wait on a status bit moves the clock forward.
#pragma once

#include <cstddef>
#include <cstdint>

struct SimRegOps {
    // Returns the value the firmware reads. `backing` is the stored word.
    uint32_t (*read)(void* model, uint32_t offset, volatile uint32_t* backing);
    // Called for a write; the model stores into `backing` what a later plain
    // read should return (or nothing, for write-only or self-clearing bits).
    void (*write)(void* model, uint32_t offset, uint32_t value, volatile uint32_t* backing);
};

// Attaches `model` to the block at `block` of `size` bytes. A second attach
// to the same block replaces the first. Attaching overlapping blocks is a
// model error and aborts.
void sim_regs_attach(void* block, size_t size, const SimRegOps* ops, void* model);
void sim_regs_detach(void* block);

// Virtual time one register access costs (default 25 ns, about four bus
// cycles at 160 MHz).
void sim_regs_set_access_cost_ns(uint64_t ns);

// Memory that DMA masters reach by bus address: an emulated core's SRAM
// (null: none, buffers are host objects named through the models' address
// calls). Returns the host address of bus address `address`, or 0.
using SimBusMemoryFn = uintptr_t (*)(uint32_t address);
void sim_regs_set_bus_memory(SimBusMemoryFn fn);
uintptr_t sim_regs_bus_memory(uint32_t address);
