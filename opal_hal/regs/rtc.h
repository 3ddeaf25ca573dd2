// RTC: the real-time clock (calendar in BCD, sub-second down-counter).
#pragma once

#include "opal_hal/regs/reg.h"

struct RTC_TypeDef {
    OpalReg32 TR;        // 0x00 time
    OpalReg32 DR;        // 0x04 date
    OpalReg32 SSR;       // 0x08 sub-second
    OpalReg32 ICSR;      // 0x0C initialisation control and status
    OpalReg32 PRER;      // 0x10 prescaler
    OpalReg32 WUTR;      // 0x14
    OpalReg32 CR;        // 0x18 control
    OpalReg32 PRIVCFGR;  // 0x1C
    OpalReg32 SECCFGR;   // 0x20
    OpalReg32 WPR;       // 0x24 write protection key
    OpalReg32 CALR;      // 0x28
    OpalReg32 SHIFTR;    // 0x2C shift control
    OpalReg32 TSTR;      // 0x30
    OpalReg32 TSDR;      // 0x34
    OpalReg32 TSSSR;     // 0x38
    OpalReg32 RESERVED0; // 0x3C
    OpalReg32 ALRMAR;    // 0x40
    OpalReg32 ALRMASSR;  // 0x44
    OpalReg32 ALRMBR;    // 0x48
    OpalReg32 ALRMBSSR;  // 0x4C
    OpalReg32 SR;        // 0x50
    OpalReg32 MISR;      // 0x54
    OpalReg32 SMISR;     // 0x58
    OpalReg32 SCR;       // 0x5C
};

#define RTC_BASE 0x46007800u
OPAL_REG_BLOCK(RTC_TypeDef, RTC, RTC_BASE);
#define RTC OPAL_REG_PTR(RTC_TypeDef, RTC, RTC_BASE)

// TR
#define RTC_TR_SU_Pos 0u
#define RTC_TR_ST_Pos 4u
#define RTC_TR_MNU_Pos 8u
#define RTC_TR_MNT_Pos 12u
#define RTC_TR_HU_Pos 16u
#define RTC_TR_HT_Pos 20u
#define RTC_TR_PM (1u << 22)
#define RTC_TR_TIME_Msk 0x003F7F7Fu // hours, minutes, seconds (BCD)
// DR
#define RTC_DR_DU_Pos 0u
#define RTC_DR_DT_Pos 4u
#define RTC_DR_MU_Pos 8u
#define RTC_DR_MT_Pos 12u
#define RTC_DR_WDU_Pos 13u
#define RTC_DR_WDU_Msk (7u << RTC_DR_WDU_Pos)
#define RTC_DR_YU_Pos 16u
#define RTC_DR_YT_Pos 20u
#define RTC_DR_DATE_Msk 0x00FFFF3Fu // year, week day, month, day
// ICSR
#define RTC_ICSR_SHPF (1u << 3)
#define RTC_ICSR_INITS (1u << 4)
#define RTC_ICSR_RSF (1u << 5)
#define RTC_ICSR_INITF (1u << 6)
#define RTC_ICSR_INIT (1u << 7)
// PRER
#define RTC_PRER_PREDIV_S_Pos 0u
#define RTC_PRER_PREDIV_S_Msk (0x7FFFu << RTC_PRER_PREDIV_S_Pos)
#define RTC_PRER_PREDIV_A_Pos 16u
#define RTC_PRER_PREDIV_A_Msk (0x7Fu << RTC_PRER_PREDIV_A_Pos)
// CR
#define RTC_CR_FMT (1u << 6)
// PRIVCFGR
#define RTC_PRIVCFGR_ALL_Msk 0x0000E00Fu // every privilege bit
// WPR keys
#define RTC_WPR_KEY1 0xCAu
#define RTC_WPR_KEY2 0x53u
#define RTC_WPR_LOCK 0xFFu
// SHIFTR
#define RTC_SHIFTR_SUBFS_Pos 0u
#define RTC_SHIFTR_SUBFS_Msk (0x7FFFu << RTC_SHIFTR_SUBFS_Pos)
#define RTC_SHIFTR_ADD1S (1u << 31)
