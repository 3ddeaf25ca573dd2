// Register layer: the one type every peripheral register block is made of.
//
// On the device a register is a plain `volatile uint32_t` inside a block
// struct placed at the peripheral's address, as in the reference manual.
// On the virtual device the same block struct is an ordinary object, and
// each register is a proxy: reading it or writing it calls into the hardware
// model attached to that block (a seam implemented under sim/; reg_sim.h
// holds what the proxy's inline access reads of it). The HAL
// code is the same text in both builds: `FLASH->NSCR |= FLASH_NSCR_STRT;`.
//
// Rule: HAL code reads and writes registers only through these blocks, never
// through raw addresses, so the virtual device sees every access.
#pragma once

#include <stdint.h>

#include "opal_hal/regs/reg_sim.h"

#if defined(BRAMBLE_SIM)

// A 32-bit register whose accesses go to the model of its block. The stored
// word is the model's backing value for registers the model leaves plain.
class OpalReg32 {
public:
    OpalReg32() = default;
    OpalReg32(const OpalReg32&) = delete;
    OpalReg32& operator=(const OpalReg32&) = delete;

    operator uint32_t() const { return bramble_reg_read_inline(&word_); }
    OpalReg32& operator=(uint32_t v) {
        bramble_reg_write_inline(&word_, v);
        return *this;
    }
    // Read-modify-write, as the compiler does for a volatile word: one read,
    // then one write.
    OpalReg32& operator|=(uint32_t v) { return *this = (uint32_t) * this | v; }
    OpalReg32& operator&=(uint32_t v) { return *this = (uint32_t) * this & v; }
    OpalReg32& operator^=(uint32_t v) { return *this = (uint32_t) * this ^ v; }

    // The backing word, for the model side only.
    volatile uint32_t* raw() { return &word_; }

private:
    volatile uint32_t word_ = 0;
};
static_assert(sizeof(OpalReg32) == 4, "a register proxy must keep the block layout");

// OPAL_REG_BLOCK declares block NAME of type TYPE; OPAL_REG_PTR is the pointer
// HAL code uses. On the virtual device the block is an object the models
// attach to (defined once under sim/ with OPAL_REG_BLOCK_DEFINE); on the
// device it is the peripheral at ADDR.
#define OPAL_REG_BLOCK(TYPE, NAME, ADDR) extern TYPE bramble_reg_block_##NAME
#define OPAL_REG_PTR(TYPE, NAME, ADDR) (&bramble_reg_block_##NAME)
#define OPAL_REG_BLOCK_DEFINE(TYPE, NAME) TYPE bramble_reg_block_##NAME

// A 64-bit write into memory that only the hardware changes (the flash main
// array while it is programmed): two word writes, low word first, that the
// model of the memory sees.
inline void opal_reg_write_dword(uintptr_t address, uint64_t value) {
    auto* word = reinterpret_cast<volatile uint32_t*>(address);
    bramble_reg_write(word, static_cast<uint32_t>(value));
    bramble_reg_write(word + 1, static_cast<uint32_t>(value >> 32));
}

#else

typedef volatile uint32_t OpalReg32;
#define OPAL_REG_BLOCK(TYPE, NAME, ADDR) static_assert(sizeof(TYPE) > 0, #NAME)
#define OPAL_REG_PTR(TYPE, NAME, ADDR) (reinterpret_cast<TYPE*>(uintptr_t(ADDR)))

inline void opal_reg_write_dword(uintptr_t address, uint64_t value) {
    *reinterpret_cast<volatile uint64_t*>(address) = value;
}

#endif

// Usage in a register header:
//
//   struct FLASH_TypeDef { OpalReg32 ACR; OpalReg32 RESERVED0; ... };
//   OPAL_REG_BLOCK(FLASH_TypeDef, FLASH, 0x40022000u);
//   #define FLASH OPAL_REG_PTR(FLASH_TypeDef, FLASH, 0x40022000u)
