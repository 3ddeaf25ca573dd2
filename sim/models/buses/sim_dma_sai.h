// Model of SAI1 (the GPDMA1 model, which the SAI test side also uses, is in
// sim_gpdma.h).
//
// SAI1, method: storage with the block enable: clearing SAIEN reads back 0 at
// once unless a test keeps the block from stopping. Stricter than the
// device: changing a block A setting while the block is enabled is a model
// fault. A test-facing trace records the level of the amplifier's control
// line through the GPIO model.
#pragma once

#include <cstdint>

#include "sim/models/buses/sim_gpdma.h"

void sim_sai_attach();
void sim_sai_reset();
// Test side: block A keeps SAIEN set when the firmware clears it.
void sim_sai_set_block_a_stuck(bool stuck);
