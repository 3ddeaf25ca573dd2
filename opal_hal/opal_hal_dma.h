// DMA channels: the GPDMA1/LPDMA1 bus clocks and the book of which GPDMA1
// channel belongs to which driver.
//
// Rule: a driver that streams data takes its channel once with
// opal_hal_dma_allocate_gpdma_channel and keeps it until it frees it; the
// channel's registers and its interrupt are the driver's alone meanwhile.
// Channels 12 to 15 (the ones with 2D addressing) are never handed out here.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "opal_hal_interrupt.h"

#define OPAL_HAL_GPDMA_CHANNEL_COUNT 16u
// Channels 0 to 11 are handed out.
#define OPAL_HAL_GPDMA_ALLOCATABLE_COUNT 12u

typedef struct {
    bool allocated;
    OpalHalInterruptId interrupt_id; // the channel's entry of the interrupt table
} OpalHalGpdmaChannel;

// Enable / disable the GPDMA1 and LPDMA1 bus clocks.
void opal_hal_dma_init_early(void);
void opal_hal_dma_deinit_early(void);

// Takes the highest free channel of 11..0: marks it allocated, detaches any
// handler from its interrupt, resets its registers and stores its number in
// `channel`. Returns false (and leaves `channel` alone) when all twelve are
// taken. Any thread or interrupt may call it.
bool opal_hal_dma_allocate_gpdma_channel(uint32_t* channel);
// Marks the channel free, resets its registers, detaches its interrupt handler.
// Failed checks: a channel above 15 ("Invalid GPDMA channel"), a channel that
// is not allocated ("GPDMA channel is not allocated").
void opal_hal_dma_free_gpdma_channel(uint32_t channel);
// The channel's interrupt id.
// Failed checks: as for opal_hal_dma_free_gpdma_channel.
OpalHalInterruptId opal_hal_dma_get_gpdma_interrupt_id(uint32_t channel);
// Whether a channel is allocated (false for a channel above 15).
bool opal_hal_dma_is_gpdma_channel_allocated(uint32_t channel);
