// TAMP: tamper and backup registers (battery-backed domain).
#pragma once

#include "opal_hal/regs/reg.h"

struct TAMP_TypeDef {
    OpalReg32 CR1;           // 0x00
    OpalReg32 CR2;           // 0x04
    OpalReg32 CR3;           // 0x08
    OpalReg32 FLTCR;         // 0x0C
    OpalReg32 ATCR1;         // 0x10
    OpalReg32 ATSEEDR;       // 0x14
    OpalReg32 ATOR;          // 0x18
    OpalReg32 ATCR2;         // 0x1C
    OpalReg32 SECCFGR;       // 0x20 secure configuration
    OpalReg32 PRIVCFGR;      // 0x24 privilege configuration
    OpalReg32 RESERVED0;     // 0x28
    OpalReg32 IER;           // 0x2C
    OpalReg32 SR;            // 0x30
    OpalReg32 MISR;          // 0x34
    OpalReg32 SMISR;         // 0x38
    OpalReg32 SCR;           // 0x3C
    OpalReg32 COUNTR;        // 0x40
    OpalReg32 RESERVED1[4];  // 0x44
    OpalReg32 ERCFGR;        // 0x54
    OpalReg32 RESERVED2[42]; // 0x58
    OpalReg32 BKPR[32];      // 0x100 BKP0R ... BKP31R
};
static_assert(sizeof(TAMP_TypeDef) == 0x180, "backup registers end at 0x180");

#define TAMP_BASE 0x46007C00u
OPAL_REG_BLOCK(TAMP_TypeDef, TAMP, TAMP_BASE);
#define TAMP OPAL_REG_PTR(TAMP_TypeDef, TAMP, TAMP_BASE)

#define TAMP_BKP_COUNT 32u
// SECCFGR: backup register security watermarks.
#define TAMP_SECCFGR_BKPRWSEC_Msk (0xFFu << 0)
#define TAMP_SECCFGR_BKPWSEC_Msk (0xFFu << 16)
// PRIVCFGR
#define TAMP_PRIVCFGR_CNT1PRIV (1u << 15)
#define TAMP_PRIVCFGR_BKPRWPRIV (1u << 29)
#define TAMP_PRIVCFGR_BKPWPRIV (1u << 30)
#define TAMP_PRIVCFGR_TAMPPRIV (1u << 31)
