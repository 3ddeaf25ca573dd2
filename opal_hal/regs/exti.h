// EXTI: the extended interrupt and event controller (lines 0-15 are the
// GPIO lines; each selects one port through EXTICR).
#pragma once

#include "opal_hal/regs/reg.h"

struct EXTI_TypeDef {
    OpalReg32 RTSR1;         // 0x00 rising trigger selection
    OpalReg32 FTSR1;         // 0x04 falling trigger selection
    OpalReg32 SWIER1;        // 0x08 software interrupt event
    OpalReg32 RPR1;          // 0x0C rising edge pending, write 1 to clear
    OpalReg32 FPR1;          // 0x10 falling edge pending, write 1 to clear
    OpalReg32 SECCFGR1;      // 0x14
    OpalReg32 PRIVCFGR1;     // 0x18
    OpalReg32 RESERVED0[17]; // 0x1C
    OpalReg32 EXTICR[4];     // 0x60 line source: 8 bits a line, 0 = port A ... 9 = port J
    OpalReg32 LOCKR;         // 0x70
    OpalReg32 RESERVED1[3];  // 0x74
    OpalReg32 IMR1;          // 0x80 wake-up with interrupt mask (1 = unmasked)
    OpalReg32 EMR1;          // 0x84 wake-up with event mask
};

#define EXTI_BASE 0x46022000u
OPAL_REG_BLOCK(EXTI_TypeDef, EXTI, EXTI_BASE);
#define EXTI OPAL_REG_PTR(EXTI_TypeDef, EXTI, EXTI_BASE)

#define EXTI_EXTICR_FIELD_BITS 8u
#define EXTI_EXTICR_FIELD_Msk 0xFFu
