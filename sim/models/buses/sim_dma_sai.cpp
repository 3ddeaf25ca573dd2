// SAI1 model. See sim_dma_sai.h for the method.

#include "sim/models/buses/sim_dma_sai.h"

#include "opal_hal/regs/sai.h"
#include "sim/core/sim_regs.h"
#include "sim/models/buses/sim_buses.h"
#include "sim/models/buses/sim_reg_block.h"
#include "sim/models/mcu/sim_mcu.h"

// Writes to SAI1 pass through one handler that stores them and reports a model fault when a block
// A setting changes while the block is enabled. Attaching first puts the registers at their reset
// values, then connects the handler. A test may hold the enable bit set, and that choice lasts
// until the next reset.
OPAL_REG_BLOCK_DEFINE(SAI_TypeDef, SAI1);

namespace {

bool g_sai_stuck = false;

constexpr uint32_t kOffACR1 = 0x04, kOffACR2 = 0x08, kOffAFRCR = 0x0C, kOffASLOTR = 0x10;

void sai_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    // Taken before the write is stored, so one ACR1 write may set the configuration and SAIEN
    // together.
    const bool enabled = *SAI1->ACR1.raw() & SAI_xCR1_SAIEN;
    switch (offset) {
    case kOffACR1: {
        const uint32_t changed = (*backing ^ value) & ~(SAI_xCR1_SAIEN | SAI_xCR1_DMAEN);
        if (enabled && changed) sim_mcu_fault("SAI1", "block A configuration changed while enabled");
        uint32_t next = value;
        // SAIEN alone is held; the other bits take the written value.
        if (enabled && !(value & SAI_xCR1_SAIEN) && g_sai_stuck) next |= SAI_xCR1_SAIEN;
        *backing = next;
        break;
    }
    case kOffACR2:
    case kOffAFRCR:
    case kOffASLOTR:
        // Writing the stored value again while enabled is no fault.
        if (enabled && *backing != value)
            sim_mcu_fault("SAI1", "block A register 0x%02x changed while enabled", offset);
        *backing = value;
        break;
    default: *backing = value; break;
    }
}

constexpr SimRegOps sai_ops = {nullptr, sai_write};

} // namespace

void sim_sai_reset() {
    sim_reg_block_clear(SAI1);
    // Reset values: block A and B slot registers, frame registers.
    *SAI1->AFRCR.raw() = 0x00000007u;
    *SAI1->BFRCR.raw() = 0x00000007u;
    *SAI1->ACR1.raw() = 0x00000040u; // DS = 8 bits
    *SAI1->BCR1.raw() = 0x00000040u;
    g_sai_stuck = false;
}

void sim_sai_attach() {
    sim_sai_reset();
    sim_regs_attach(SAI1, sizeof(SAI_TypeDef), &sai_ops, nullptr);
}

void sim_sai_set_block_a_stuck(bool stuck) { g_sai_stuck = stuck; }

namespace {
// Linking this model in sets it up at every boot.
[[maybe_unused]] const bool registered = (sim_buses_register_boot_hook(), true);
} // namespace
