// MPU: the Armv8-M memory protection unit.
#pragma once

#include "opal_hal/regs/reg.h"

struct MPU_TypeDef {
    OpalReg32 TYPE;      // 0x00
    OpalReg32 CTRL;      // 0x04 control
    OpalReg32 RNR;       // 0x08 region number
    OpalReg32 RBAR;      // 0x0C region base address
    OpalReg32 RLAR;      // 0x10 region limit address
    OpalReg32 RBAR_A1;   // 0x14
    OpalReg32 RLAR_A1;   // 0x18
    OpalReg32 RBAR_A2;   // 0x1C
    OpalReg32 RLAR_A2;   // 0x20
    OpalReg32 RBAR_A3;   // 0x24
    OpalReg32 RLAR_A3;   // 0x28
    OpalReg32 RESERVED0; // 0x2C
    OpalReg32 MAIR0;     // 0x30 memory attribute indirection 0
    OpalReg32 MAIR1;     // 0x34
};

#define MPU_BASE 0xE000ED90u
OPAL_REG_BLOCK(MPU_TypeDef, MPU, MPU_BASE);
#define MPU OPAL_REG_PTR(MPU_TypeDef, MPU, MPU_BASE)

#define MPU_CTRL_ENABLE (1u << 0)
#define MPU_CTRL_HFNMIENA (1u << 1)
#define MPU_CTRL_PRIVDEFENA (1u << 2)

// RBAR: base address (bits 31:5), shareability, access permission, execute never.
#define MPU_RBAR_XN (1u << 0)
#define MPU_RBAR_AP_Pos 1u
#define MPU_RBAR_AP_Msk (3u << MPU_RBAR_AP_Pos)
#define MPU_RBAR_AP_RW_PRIV 0u // read/write by privileged code only
#define MPU_RBAR_AP_RW_ANY 1u  // read/write by any privilege
#define MPU_RBAR_AP_RO_PRIV 2u // read-only by privileged code only
#define MPU_RBAR_AP_RO_ANY 3u  // read-only by any privilege
#define MPU_RBAR_SH_Pos 3u
#define MPU_RBAR_ADDR_Msk 0xFFFFFFE0u
// RLAR: limit address (bits 31:5), attribute index, enable.
#define MPU_RLAR_EN (1u << 0)
#define MPU_RLAR_ATTRINDX_Pos 1u
#define MPU_RLAR_ATTRINDX_Msk (7u << MPU_RLAR_ATTRINDX_Pos)
#define MPU_RLAR_LIMIT_Msk 0xFFFFFFE0u
