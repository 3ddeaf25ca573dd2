// Models of the GPDMA1 channels and of SAI1.
//
// GPDMA1, method: the channel registers as storage with the reset and flag
// semantics: CxCR.RESET clears the control register, CxFCR clears status
// flags, a channel is idle (IDLEF) unless enabled. Stricter than the device:
// enabling a channel is a model fault, as no driver of this system starts a
// transfer and transfers are not modelled.
//
// SAI1, method: storage with the block enable: clearing SAIEN reads back 0 at
// once unless a test keeps the block from stopping. Stricter than the
// device: changing a block A setting while the block is enabled is a model
// fault. A test-facing trace records the level of the amplifier's control
// line through the GPIO model.
#pragma once

#include <cstdint>

void sim_gpdma_attach();
void sim_gpdma_reset();
// Test side: raises a channel's status flags (and its interrupt when the
// matching enables are set).
void sim_gpdma_raise(uint32_t channel, uint32_t flags);

void sim_sai_attach();
void sim_sai_reset();
// Test side: block A keeps SAIEN set when the firmware clears it.
void sim_sai_set_block_a_stuck(bool stuck);
