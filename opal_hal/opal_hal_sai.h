// Audio output: SAI1 block A prepared as an I2S master transmitter for the
// NS4168 amplifier, which is held in shutdown.
//
// Rule: nothing here starts the block, feeds samples or powers the amplifier;
// after opal_hal_sai_init the device is silent with the path ready.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "lib/drivers/ns4168/ns4168.h"

typedef enum : uint32_t {
    OpalHalSaiEventHalfTransfer = 0,
    OpalHalSaiEventTransferComplete = 1,
} OpalHalSaiEvent;

typedef void (*OpalHalSaiCallback)(OpalHalSaiEvent event, void* context);

typedef struct {
    OpalHalSaiCallback callback; // from the DMA interrupt; null in this system
    void* callback_context;
    uint32_t dma_channel;  // the GPDMA1 channel reserved at initialisation
    uint32_t dma_data_ptr; // sample buffer; not set in this system
    uint32_t dma_data_size;
    NS4168* ns4168;
} OpalHalSai;

extern OpalHalSai opal_hal_sai;

// Kernel clock PLL1P, pins, amplifier off, block A as a 16-bit mono I2S
// master at about 44.1 kHz, a DMA channel with its interrupt; DMAEN set,
// SAIEN clear. False when block A does not disable (then it stays
// unconfigured). Stops the system: no free DMA channel, a divider that does
// not fit MCKDIV.
bool opal_hal_sai_init(void);
// The master clock divider for a frame rate of 44.1 kHz at kernel clock
// `clock_hz` (frame rate = clock / (divider x 256)).
uint32_t opal_hal_sai_mckdiv_for(uint32_t clock_hz);
// The DMA channel's interrupt. Stops the system on any DMA error flag.
void opal_hal_sai_isr(void* context);
