// PWR: power control.
#pragma once

#include "opal_hal/regs/reg.h"

// One pull-up/pull-down register pair per GPIO port.
struct PWR_PullPair {
    OpalReg32 PUCR; // pull-up control, bit n = pin n
    OpalReg32 PDCR; // pull-down control
};

struct PWR_TypeDef {
    OpalReg32 CR1;         // 0x00
    OpalReg32 CR2;         // 0x04
    OpalReg32 CR3;         // 0x08
    OpalReg32 VOSR;        // 0x0C voltage scaling
    OpalReg32 SVMCR;       // 0x10 supply voltage monitoring
    OpalReg32 WUCR1;       // 0x14
    OpalReg32 WUCR2;       // 0x18
    OpalReg32 WUCR3;       // 0x1C
    OpalReg32 BDCR1;       // 0x20
    OpalReg32 BDCR2;       // 0x24
    OpalReg32 DBPR;        // 0x28 disable backup domain write protection
    OpalReg32 UCPDR;       // 0x2C USB Type-C and Power Delivery
    OpalReg32 SECCFGR;     // 0x30
    OpalReg32 PRIVCFGR;    // 0x34
    OpalReg32 SR;          // 0x38
    OpalReg32 SVMSR;       // 0x3C
    OpalReg32 BDSR;        // 0x40
    OpalReg32 WUSR;        // 0x44
    OpalReg32 WUSCR;       // 0x48
    OpalReg32 APCR;        // 0x4C apply pull configuration
    PWR_PullPair PULL[10]; // 0x50 PUCRA/PDCRA ... 0x98 PUCRJ/PDCRJ
};

#define PWR_BASE 0x46020800u
OPAL_REG_BLOCK(PWR_TypeDef, PWR, PWR_BASE);
#define PWR OPAL_REG_PTR(PWR_TypeDef, PWR, PWR_BASE)

#define PWR_VOSR_VOSRDY (1u << 15)
#define PWR_VOSR_VOS_Pos 16u
#define PWR_VOSR_VOS_Msk (3u << PWR_VOSR_VOS_Pos)
#define PWR_VOSR_BOOSTEN (1u << 18)
#define PWR_VOSR_USBPWREN (1u << 19)
#define PWR_VOSR_USBBOOSTEN (1u << 20)

#define PWR_SVMCR_USV (1u << 28)
#define PWR_SVMCR_IO2SV (1u << 29)

#define PWR_DBPR_DBP (1u << 0)
#define PWR_UCPDR_UCPD_DBDIS (1u << 0)
