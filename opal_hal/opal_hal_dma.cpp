// DMA channels: bus clocks and GPDMA1 channel bookkeeping.

#include "opal_hal_dma.h"

#include "opal_hal_bus.h"
#include "opal_hal/regs/gpdma.h"

#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"

namespace {

// Indexed by channel number. Only the allocator sets an entry's allocated flag, and it searches
// below OPAL_HAL_GPDMA_ALLOCATABLE_COUNT, so channels from that count up are never handed out.
OpalHalGpdmaChannel gpdma_channels[OPAL_HAL_GPDMA_CHANNEL_COUNT];

// Suspends and resets the channel (the reset bit clears the control
// register's enables and the FIFO) and then zeroes its settings, so the next
// owner starts from the reset state.
void channel_reset(uint32_t channel) {
    DMA_Channel_TypeDef& ch = GPDMA1->CH[channel];
    ch.CCR = DMA_CCR_RESET;
    // Writing ones here clears the matching status flags, so the next owner sees no old completion
    // or error.
    ch.CFCR = DMA_CSR_TCF | DMA_CSR_HTF | DMA_CSR_DTEF | DMA_CSR_ULEF | DMA_CSR_USEF | DMA_CSR_SUSPF | DMA_CSR_TOF;
    ch.CCR = 0;
    ch.CTR1 = 0;
    ch.CTR2 = 0;
    ch.CBR1 = 0;
    ch.CSAR = 0;
    ch.CDAR = 0;
    ch.CTR3 = 0;
    ch.CBR2 = 0;
    ch.CLLR = 0;
}

// The range check comes first because the number then indexes the table.
OpalHalGpdmaChannel& allocated_channel(uint32_t channel) {
    opal_check(channel < OPAL_HAL_GPDMA_CHANNEL_COUNT, "Invalid GPDMA channel");
    OpalHalGpdmaChannel& entry = gpdma_channels[channel];
    opal_check(entry.allocated, "GPDMA channel is not allocated");
    return entry;
}

} // namespace

void opal_hal_dma_init_early(void) {
    opal_hal_bus_enable(OpalHalBusGPDMA1);
    opal_hal_bus_enable(OpalHalBusLPDMA1);
}

// Clears no bookkeeping: channels still allocated stay marked so, although the bus reset wipes
// their registers.
void opal_hal_dma_deinit_early(void) {
    opal_hal_bus_disable(OpalHalBusGPDMA1);
    opal_hal_bus_disable(OpalHalBusLPDMA1);
}

// When no channel is free the answer is false and *channel is left unwritten.
bool opal_hal_dma_allocate_gpdma_channel(uint32_t* channel) {
    opal_check(channel != nullptr);
    bool found = false;
    OPAL_CRITICAL_ENTER();
    // Highest free number first. The test runs before the decrement, so a count of 4 would visit
    // 3, 2, 1, 0 and stop without the unsigned index wrapping inside the body.
    for (uint32_t n = OPAL_HAL_GPDMA_ALLOCATABLE_COUNT; n-- > 0;) {
        OpalHalGpdmaChannel& entry = gpdma_channels[n];
        if (entry.allocated) continue;
        entry.allocated = true;
        // Relies on the channel interrupt ids being consecutive: channel 2 gets the id of channel
        // 0 plus 2.
        entry.interrupt_id = OpalHalInterruptId(OpalHalInterruptIdGPDMA1Channel0 + n);
        opal_hal_interrupt_set_isr(entry.interrupt_id, nullptr, nullptr);
        channel_reset(n);
        *channel = n;
        found = true;
        break;
    }
    OPAL_CRITICAL_EXIT();
    return found;
}

// Freeing a channel that is already free is a failed check.
void opal_hal_dma_free_gpdma_channel(uint32_t channel) {
    OpalHalGpdmaChannel& entry = allocated_channel(channel);
    OPAL_CRITICAL_ENTER();
    entry.allocated = false;
    // The reset zeroes the channel's interrupt enables before its handler is replaced below.
    channel_reset(channel);
    opal_hal_interrupt_set_isr(entry.interrupt_id, nullptr, nullptr);
    OPAL_CRITICAL_EXIT();
}

OpalHalInterruptId opal_hal_dma_get_gpdma_interrupt_id(uint32_t channel) {
    return allocated_channel(channel).interrupt_id;
}

// An out-of-range number answers false here, where the other queries fail a check.
bool opal_hal_dma_is_gpdma_channel_allocated(uint32_t channel) {
    return channel < OPAL_HAL_GPDMA_CHANNEL_COUNT && gpdma_channels[channel].allocated;
}
