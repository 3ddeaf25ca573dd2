// Model of the GPDMA1 channels: bytes between the firmware's memory and the
// peripheral models.
//
// Method: the channel registers keep what the firmware writes; enabling a
// channel (CCR.EN) loads its block (or, with an empty block and a link, its
// first linked-list item) and makes it active. A peripheral model decides
// when bytes move, from its own timing (per transfer or per frame, never per
// bit), and calls sim_gpdma_pull / sim_gpdma_push at that virtual time for
// the request line it drives (CTR2.REQSEL). Each call moves as many bytes as
// asked and the channel has, across linked-list items: at the end of a block
// the channel sets TCF (HTF at half; with TCEM "last item" only for the
// list's last block), raises its interrupt when enabled, then loads the next
// linked-list item (a self-linked item restarts the block) or goes idle
// (EN reads 0, IDLEF 1). A channel whose request no model serves simply
// waits. A software request (CTR2.SWREQ, memory to memory) is carried out
// at once when the channel is enabled.
//
// Addresses: registers and linked-list words are 32 bits, host memory is at
// 64-bit addresses. The firmware passes every memory address through
// opal_dma_address (opal_hal/regs/gpdma.h); on the virtual device that
// records the full pointer against its low 32 bits, and the model finds the
// full address again from a register value: the record with the same low
// half, or an address up to 64 KB past the nearest recorded one below it. A
// newer record of the same low half replaces the older one. The peripheral
// side of a transfer (CDAR of memory to peripheral, CSAR of peripheral to
// memory) is not resolved: the peripheral model is the other end.
//
// Stricter than the device: a memory address that was not recorded, a data
// width other than a byte, a pull from a channel set up peripheral to memory
// (CTR2.DREQ clear) or a push into one set up memory to peripheral, a reset
// (CCR.RESET) of an active channel that is not suspended, and an enabled
// block of 0 bytes without a link are model faults (the last also sets USEF).
// Suspending (CCR.SUSP) stops an active channel at once: SUSPF and IDLEF are
// set until the firmware resumes or resets it. A reset (CCR.RESET) stops the
// channel and clears EN and SUSP; the other CCR settings (interrupt enables,
// priority) and the other registers stay as they are. Writing 0 to EN is
// ignored, as on the device.
#pragma once

#include <cstddef>
#include <cstdint>

void sim_gpdma_attach();
void sim_gpdma_reset();
// Test side: raises a channel's status flags (and its interrupt when the
// matching enables are set).
void sim_gpdma_raise(uint32_t channel, uint32_t flags);

// --- the peripheral side ---------------------------------------------------------
// `request` is the GPDMA request selection (CTR2.REQSEL) the firmware
// programs (for example 90 = UCPD1 TX, 91 = UCPD1 RX, 40 = OCTOSPI1,
// 9 = SPI2 TX). When several active channels serve the same request, the
// lowest-numbered one is used.
//
// True when an enabled, unsuspended channel serves `request` and has bytes
// left in its block.
bool sim_gpdma_request_ready(uint32_t request);
// Memory -> peripheral: copies up to `max` bytes of the channel serving
// `request` into `out`, advancing its source address and block count, and
// returns the count (0 when no channel serves the request).
size_t sim_gpdma_pull(uint32_t request, uint8_t* out, size_t max);
// Peripheral -> memory: stores up to `n` bytes; same bookkeeping.
size_t sim_gpdma_push(uint32_t request, const uint8_t* in, size_t n);

// What a peripheral model needs to plan its timing.
struct SimGpdmaRequestState {
    uint32_t channel = 0;
    size_t block_left = 0;     // bytes left in the current block
    size_t block_size = 0;     // the current block's size (CBR1.BNDT at its start)
    bool linked = false;       // a linked-list item follows the block
    bool self_linked = false;  // ... and it is the item the block came from
    uint32_t irq_enables = 0;  // the CCR interrupt enables (DMA_CCR_TCIE, ...)
    bool triggered = false;    // CTR2.TRIGPOL names a trigger edge
    uint32_t trigger = 0;      // CTR2.TRIGSEL
    uint32_t trigger_mode = 0; // CTR2.TRIGM field value
};
// False when no enabled, unsuspended channel serves `request`.
bool sim_gpdma_request_state(uint32_t request, SimGpdmaRequestState* out);

// Called before every firmware access to a channel that serves `request`,
// so the peripheral model can first move the bytes due by now (and the
// firmware sees flags and counts as they are), and again after a write to
// the control register (CCR) or CTR2 (for the request before and after the
// write), so it can start, stop or re-plan its transfers. Not called for
// what the model itself does (a block's end, a linked-list item loaded). One
// watcher per request; null removes it. Watchers stay set across resets.
using SimGpdmaWatcher = void (*)(void* context);
void sim_gpdma_set_watcher(uint32_t request, SimGpdmaWatcher watcher, void* context);

// The host address the model resolves a 32-bit bus address to (0 when none
// was recorded); for tests and models that check addresses.
uintptr_t sim_gpdma_host_address(uint32_t bus_address);
