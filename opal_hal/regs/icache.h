// ICACHE: the instruction cache.
#pragma once

#include "opal_hal/regs/reg.h"

struct ICACHE_TypeDef {
    OpalReg32 CR;  // 0x00 control
    OpalReg32 SR;  // 0x04 status
    OpalReg32 IER; // 0x08
    OpalReg32 FCR; // 0x0C
};

#define ICACHE_BASE 0x40030400u
OPAL_REG_BLOCK(ICACHE_TypeDef, ICACHE, ICACHE_BASE);
#define ICACHE OPAL_REG_PTR(ICACHE_TypeDef, ICACHE, ICACHE_BASE)

#define ICACHE_CR_EN (1u << 0)
#define ICACHE_CR_CACHEINV (1u << 1)
#define ICACHE_CR_WAYSEL (1u << 2) // 0 = direct mapped (1-way), 1 = 2-way
#define ICACHE_SR_BUSYF (1u << 0)
#define ICACHE_SR_BSYENDF (1u << 1)
