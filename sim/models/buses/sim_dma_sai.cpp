// GPDMA1 and SAI1 models. See sim_dma_sai.h for the method.

#include "sim/models/buses/sim_dma_sai.h"

#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/sai.h"
#include "opal_hal/regs/stm32u5_irqn.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"
#include "sim/models/buses/sim_buses.h"
#include "sim/models/mcu/sim_mcu.h"

OPAL_REG_BLOCK_DEFINE(DMA_TypeDef, GPDMA1);
OPAL_REG_BLOCK_DEFINE(SAI_TypeDef, SAI1);

namespace {

constexpr uint32_t kChannelBase = 0x50;
constexpr uint32_t kChannelStride = 0x80;
constexpr uint32_t kOffCFCR = 0x0C, kOffCSR = 0x10, kOffCCR = 0x14;
constexpr uint32_t kStatusFlags = 0x7F00u;
// The interrupt enables of CCR line up with the CSR flags.
constexpr uint32_t kIrqEnables = DMA_CCR_TCIE | DMA_CCR_HTIE | DMA_CCR_DTEIE | DMA_CCR_ULEIE | DMA_CCR_USEIE |
                                 DMA_CCR_SUSPIE | DMA_CCR_TOIE;

constexpr int kChannelIrqn[GPDMA1_CHANNEL_COUNT] = {GPDMA1_Channel0_IRQn, GPDMA1_Channel1_IRQn, GPDMA1_Channel2_IRQn,
    GPDMA1_Channel3_IRQn, GPDMA1_Channel4_IRQn, GPDMA1_Channel5_IRQn, GPDMA1_Channel6_IRQn, GPDMA1_Channel7_IRQn,
    GPDMA1_Channel8_IRQn, GPDMA1_Channel9_IRQn, GPDMA1_Channel10_IRQn, GPDMA1_Channel11_IRQn, GPDMA1_Channel12_IRQn,
    GPDMA1_Channel13_IRQn, GPDMA1_Channel14_IRQn, GPDMA1_Channel15_IRQn};

uint32_t g_flags[GPDMA1_CHANNEL_COUNT];
bool g_sai_stuck = false;

void channel_irq(uint32_t ch) {
    const uint32_t ccr = *GPDMA1->CH[ch].CCR.raw();
    if (g_flags[ch] & (ccr & kIrqEnables)) sim_irq_set_pending(kChannelIrqn[ch]);
    else sim_irq_clear_pending(kChannelIrqn[ch]);
}

bool channel_of(uint32_t offset, uint32_t* ch, uint32_t* reg) {
    if (offset < kChannelBase) return false;
    *ch = (offset - kChannelBase) / kChannelStride;
    *reg = (offset - kChannelBase) % kChannelStride;
    return *ch < GPDMA1_CHANNEL_COUNT;
}

uint32_t dma_read(void*, uint32_t offset, volatile uint32_t* backing) {
    uint32_t ch = 0, reg = 0;
    if (!channel_of(offset, &ch, &reg)) return *backing;
    if (reg == kOffCSR) {
        const bool on = *GPDMA1->CH[ch].CCR.raw() & DMA_CCR_EN;
        return g_flags[ch] | (on ? 0u : DMA_CSR_IDLEF);
    }
    if (reg == kOffCFCR) return 0;
    return *backing;
}

void dma_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    uint32_t ch = 0, reg = 0;
    if (!channel_of(offset, &ch, &reg)) {
        *backing = value;
        return;
    }
    switch (reg) {
    case kOffCFCR: g_flags[ch] &= ~(value & kStatusFlags); break;
    case kOffCSR: break;
    case kOffCCR:
        if (value & DMA_CCR_RESET) {
            *backing = 0;
            break;
        }
        if (value & DMA_CCR_EN) {
            sim_mcu_fault("GPDMA1", "channel %u enabled: transfers are not modelled", ch);
            break;
        }
        *backing = value;
        break;
    default: *backing = value; break;
    }
    channel_irq(ch);
}

constexpr SimRegOps dma_ops = {dma_read, dma_write};

constexpr uint32_t kOffACR1 = 0x04, kOffACR2 = 0x08, kOffAFRCR = 0x0C, kOffASLOTR = 0x10;

void sai_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    const bool enabled = *SAI1->ACR1.raw() & SAI_xCR1_SAIEN;
    switch (offset) {
    case kOffACR1: {
        const uint32_t changed = (*backing ^ value) & ~(SAI_xCR1_SAIEN | SAI_xCR1_DMAEN);
        if (enabled && changed) sim_mcu_fault("SAI1", "block A configuration changed while enabled");
        uint32_t next = value;
        if (enabled && !(value & SAI_xCR1_SAIEN) && g_sai_stuck) next |= SAI_xCR1_SAIEN;
        *backing = next;
        break;
    }
    case kOffACR2:
    case kOffAFRCR:
    case kOffASLOTR:
        if (enabled && *backing != value) sim_mcu_fault("SAI1", "block A register 0x%02x changed while enabled", offset);
        *backing = value;
        break;
    default: *backing = value; break;
    }
}

constexpr SimRegOps sai_ops = {nullptr, sai_write};

template <typename T>
void clear_block(T* block) {
    for (OpalReg32* r = reinterpret_cast<OpalReg32*>(block); r < reinterpret_cast<OpalReg32*>(block + 1); r++) {
        *r->raw() = 0;
    }
}

} // namespace

void sim_gpdma_reset() {
    clear_block(GPDMA1);
    for (uint32_t& f : g_flags) f = 0;
}

void sim_gpdma_attach() {
    sim_gpdma_reset();
    sim_regs_attach(GPDMA1, sizeof(DMA_TypeDef), &dma_ops, nullptr);
}

void sim_gpdma_raise(uint32_t channel, uint32_t flags) {
    g_flags[channel] |= flags & kStatusFlags;
    channel_irq(channel);
}

void sim_sai_reset() {
    clear_block(SAI1);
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
