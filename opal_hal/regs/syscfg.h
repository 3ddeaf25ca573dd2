// SYSCFG: system configuration (FPU interrupt mask, USB PHY control).
#pragma once

#include "opal_hal/regs/reg.h"

struct SYSCFG_TypeDef {
    OpalReg32 SECCFGR;        // 0x00
    OpalReg32 CFGR1;          // 0x04
    OpalReg32 FPUIMR;         // 0x08 FPU interrupt mask
    OpalReg32 CNSLCKR;        // 0x0C
    OpalReg32 CSLCKR;         // 0x10
    OpalReg32 CFGR2;          // 0x14
    OpalReg32 MESR;           // 0x18
    OpalReg32 CCCSR;          // 0x1C
    OpalReg32 CCVR;           // 0x20
    OpalReg32 CCCR;           // 0x24
    OpalReg32 RESERVED0;      // 0x28
    OpalReg32 RSSCMDR;        // 0x2C
    OpalReg32 RESERVED1[17];  // 0x30
    OpalReg32 OTGHSPHYCR;     // 0x74 USB OTG_HS PHY control
    OpalReg32 RESERVED2;      // 0x78
    OpalReg32 OTGHSPHYTUNER2; // 0x7C
};

#define SYSCFG_BASE 0x46000400u
OPAL_REG_BLOCK(SYSCFG_TypeDef, SYSCFG, SYSCFG_BASE);
#define SYSCFG OPAL_REG_PTR(SYSCFG_TypeDef, SYSCFG, SYSCFG_BASE)

#define SYSCFG_FPUIMR_FPU_IE_Msk 0x3Fu // the six FPU exception interrupt enables
#define SYSCFG_OTGHSPHYCR_EN (1u << 0)
#define SYSCFG_OTGHSPHYCR_CLKSEL_Pos 2u
#define SYSCFG_OTGHSPHYCR_CLKSEL_Msk (0xFu << SYSCFG_OTGHSPHYCR_CLKSEL_Pos)
#define SYSCFG_OTGHSPHYCR_CLKSEL_16MHZ 3u
