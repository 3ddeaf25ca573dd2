// RNG: the true random number generator.
#pragma once

#include "opal_hal/regs/reg.h"

struct RNG_TypeDef {
    OpalReg32 CR;       // 0x00 control
    OpalReg32 SR;       // 0x04 status
    OpalReg32 DR;       // 0x08 data
    OpalReg32 RESERVED; // 0x0C
    OpalReg32 HTCR;     // 0x10 health test
};

#define RNG_BASE 0x420C0800u
OPAL_REG_BLOCK(RNG_TypeDef, RNG, RNG_BASE);
#define RNG OPAL_REG_PTR(RNG_TypeDef, RNG, RNG_BASE)

#define RNG_CR_RNGEN (1u << 2)
#define RNG_CR_IE (1u << 3)
#define RNG_CR_CED (1u << 5)
#define RNG_CR_CONDRST (1u << 30)

#define RNG_SR_DRDY (1u << 0)
#define RNG_SR_CECS (1u << 1)
#define RNG_SR_SECS (1u << 2)
#define RNG_SR_CEIS (1u << 5)
#define RNG_SR_SEIS (1u << 6)
