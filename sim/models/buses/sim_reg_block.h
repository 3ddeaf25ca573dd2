// Register blocks of the bus models: back to all zeros (a model then sets
// the reset values that are not zero).
#pragma once

#include "opal_hal/regs/reg.h"

template <typename Block>
void sim_reg_block_clear(Block* block) {
    for (OpalReg32* r = reinterpret_cast<OpalReg32*>(block); r < reinterpret_cast<OpalReg32*>(block + 1); r++) {
        *r->raw() = 0;
    }
}
