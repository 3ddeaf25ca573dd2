// DBGMCU: the microcontroller debug unit.
#pragma once

#include "opal_hal/regs/reg.h"

struct DBGMCU_TypeDef {
    OpalReg32 IDCODE;   // 0x00
    OpalReg32 CR;       // 0x04 configuration
    OpalReg32 APB1FZR1; // 0x08
    OpalReg32 APB1FZR2; // 0x0C
    OpalReg32 APB2FZR;  // 0x10
    OpalReg32 APB3FZR;  // 0x14
};

#define DBGMCU_BASE 0xE0044000u
OPAL_REG_BLOCK(DBGMCU_TypeDef, DBGMCU, DBGMCU_BASE);
#define DBGMCU OPAL_REG_PTR(DBGMCU_TypeDef, DBGMCU, DBGMCU_BASE)

#define DBGMCU_CR_DBG_STOP (1u << 1)
#define DBGMCU_CR_DBG_STANDBY (1u << 2)
