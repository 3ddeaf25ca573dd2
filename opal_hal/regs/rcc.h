// RCC: reset and clock control.
#pragma once

#include "opal_hal/regs/reg.h"

struct RCC_TypeDef {
    OpalReg32 CR;            // 0x00 clock control
    OpalReg32 RESERVED0;     // 0x04
    OpalReg32 ICSCR1;        // 0x08 internal clock sources calibration 1
    OpalReg32 ICSCR2;        // 0x0C
    OpalReg32 ICSCR3;        // 0x10
    OpalReg32 CRRCR;         // 0x14
    OpalReg32 RESERVED1;     // 0x18
    OpalReg32 CFGR1;         // 0x1C clock configuration 1
    OpalReg32 CFGR2;         // 0x20
    OpalReg32 CFGR3;         // 0x24
    OpalReg32 PLL1CFGR;      // 0x28
    OpalReg32 PLL2CFGR;      // 0x2C
    OpalReg32 PLL3CFGR;      // 0x30
    OpalReg32 PLL1DIVR;      // 0x34
    OpalReg32 PLL1FRACR;     // 0x38
    OpalReg32 PLL2DIVR;      // 0x3C
    OpalReg32 PLL2FRACR;     // 0x40
    OpalReg32 PLL3DIVR;      // 0x44
    OpalReg32 PLL3FRACR;     // 0x48
    OpalReg32 RESERVED2;     // 0x4C
    OpalReg32 CIER;          // 0x50 clock interrupt enable
    OpalReg32 CIFR;          // 0x54 clock interrupt flags
    OpalReg32 CICR;          // 0x58 clock interrupt clear
    OpalReg32 RESERVED3;     // 0x5C
    OpalReg32 AHB1RSTR;      // 0x60
    OpalReg32 AHB2RSTR1;     // 0x64
    OpalReg32 AHB2RSTR2;     // 0x68
    OpalReg32 AHB3RSTR;      // 0x6C
    OpalReg32 RESERVED4;     // 0x70
    OpalReg32 APB1RSTR1;     // 0x74
    OpalReg32 APB1RSTR2;     // 0x78
    OpalReg32 APB2RSTR;      // 0x7C
    OpalReg32 APB3RSTR;      // 0x80
    OpalReg32 RESERVED5;     // 0x84
    OpalReg32 AHB1ENR;       // 0x88
    OpalReg32 AHB2ENR1;      // 0x8C
    OpalReg32 AHB2ENR2;      // 0x90
    OpalReg32 AHB3ENR;       // 0x94
    OpalReg32 RESERVED6;     // 0x98
    OpalReg32 APB1ENR1;      // 0x9C
    OpalReg32 APB1ENR2;      // 0xA0
    OpalReg32 APB2ENR;       // 0xA4
    OpalReg32 APB3ENR;       // 0xA8
    OpalReg32 RESERVED7;     // 0xAC
    OpalReg32 AHB1SMENR;     // 0xB0
    OpalReg32 AHB2SMENR1;    // 0xB4
    OpalReg32 AHB2SMENR2;    // 0xB8
    OpalReg32 AHB3SMENR;     // 0xBC
    OpalReg32 RESERVED8;     // 0xC0
    OpalReg32 APB1SMENR1;    // 0xC4
    OpalReg32 APB1SMENR2;    // 0xC8
    OpalReg32 APB2SMENR;     // 0xCC
    OpalReg32 APB3SMENR;     // 0xD0
    OpalReg32 RESERVED9;     // 0xD4
    OpalReg32 SRDAMR;        // 0xD8
    OpalReg32 RESERVED10;    // 0xDC
    OpalReg32 CCIPR1;        // 0xE0 peripherals independent clock configuration
    OpalReg32 CCIPR2;        // 0xE4
    OpalReg32 CCIPR3;        // 0xE8
    OpalReg32 RESERVED11;    // 0xEC
    OpalReg32 BDCR;          // 0xF0 backup domain control
    OpalReg32 CSR;           // 0xF4 control/status
    OpalReg32 RESERVED12[6]; // 0xF8
    OpalReg32 SECCFGR;       // 0x110
    OpalReg32 PRIVCFGR;      // 0x114
};

#define RCC_BASE 0x46020C00u
OPAL_REG_BLOCK(RCC_TypeDef, RCC, RCC_BASE);
#define RCC OPAL_REG_PTR(RCC_TypeDef, RCC, RCC_BASE)

// CR
#define RCC_CR_MSISON (1u << 0)
#define RCC_CR_MSIKERON (1u << 1)
#define RCC_CR_MSISRDY (1u << 2)
#define RCC_CR_MSIKON (1u << 4)
#define RCC_CR_MSIKRDY (1u << 5)
#define RCC_CR_HSION (1u << 8)
#define RCC_CR_HSIRDY (1u << 10)
#define RCC_CR_HSI48ON (1u << 12)
#define RCC_CR_HSI48RDY (1u << 13)
#define RCC_CR_HSEON (1u << 16)
#define RCC_CR_HSERDY (1u << 17)
#define RCC_CR_HSEBYP (1u << 18)
#define RCC_CR_CSSON (1u << 19)
#define RCC_CR_PLL1ON (1u << 24)
#define RCC_CR_PLL1RDY (1u << 25)
#define RCC_CR_PLL2ON (1u << 26)
#define RCC_CR_PLL2RDY (1u << 27)
#define RCC_CR_PLL3ON (1u << 28)
#define RCC_CR_PLL3RDY (1u << 29)

// ICSCR1 / ICSCR2
#define RCC_ICSCR1_MSIRGSEL (1u << 23)
#define RCC_ICSCR1_MSIKRANGE_Pos 24u
#define RCC_ICSCR1_MSIKRANGE_Msk (0xFu << RCC_ICSCR1_MSIKRANGE_Pos)
#define RCC_ICSCR1_MSISRANGE_Pos 28u
#define RCC_ICSCR1_MSISRANGE_Msk (0xFu << RCC_ICSCR1_MSISRANGE_Pos)
#define RCC_ICSCR2_MSITRIM0_Pos 15u
#define RCC_ICSCR2_MSITRIM0_Msk (0x1Fu << RCC_ICSCR2_MSITRIM0_Pos)

// CFGR1..3
#define RCC_CFGR1_SW_Pos 0u
#define RCC_CFGR1_SW_Msk (3u << RCC_CFGR1_SW_Pos)
#define RCC_CFGR1_SWS_Pos 2u
#define RCC_CFGR1_SWS_Msk (3u << RCC_CFGR1_SWS_Pos)
#define RCC_CFGR1_SW_PLL1 3u
#define RCC_CFGR2_HPRE_Pos 0u
#define RCC_CFGR2_HPRE_Msk (0xFu << RCC_CFGR2_HPRE_Pos)
#define RCC_CFGR2_HPRE_DIV2 (8u << RCC_CFGR2_HPRE_Pos)
#define RCC_CFGR2_PPRE1_Pos 4u
#define RCC_CFGR2_PPRE1_Msk (7u << RCC_CFGR2_PPRE1_Pos)
#define RCC_CFGR2_PPRE2_Pos 8u
#define RCC_CFGR2_PPRE2_Msk (7u << RCC_CFGR2_PPRE2_Pos)
#define RCC_CFGR3_PPRE3_Pos 4u
#define RCC_CFGR3_PPRE3_Msk (7u << RCC_CFGR3_PPRE3_Pos)

// PLL1CFGR
#define RCC_PLL1CFGR_PLL1SRC_Pos 0u
#define RCC_PLL1CFGR_PLL1SRC_Msk (3u << RCC_PLL1CFGR_PLL1SRC_Pos)
#define RCC_PLL1CFGR_PLL1SRC_HSE 3u
#define RCC_PLL1CFGR_PLL1RGE_Pos 2u
#define RCC_PLL1CFGR_PLL1RGE_Msk (3u << RCC_PLL1CFGR_PLL1RGE_Pos)
#define RCC_PLL1CFGR_PLL1RGE_8_16MHZ 3u
#define RCC_PLL1CFGR_PLL1FRACEN (1u << 4)
#define RCC_PLL1CFGR_PLL1M_Pos 8u
#define RCC_PLL1CFGR_PLL1M_Msk (0xFu << RCC_PLL1CFGR_PLL1M_Pos)
#define RCC_PLL1CFGR_PLL1MBOOST_Pos 12u
#define RCC_PLL1CFGR_PLL1MBOOST_Msk (0xFu << RCC_PLL1CFGR_PLL1MBOOST_Pos)
#define RCC_PLL1CFGR_PLL1PEN (1u << 16)
#define RCC_PLL1CFGR_PLL1QEN (1u << 17)
#define RCC_PLL1CFGR_PLL1REN (1u << 18)

// PLL1DIVR: each field holds the divider minus one.
#define RCC_PLL1DIVR_PLL1N_Pos 0u
#define RCC_PLL1DIVR_PLL1N_Msk (0x1FFu << RCC_PLL1DIVR_PLL1N_Pos)
#define RCC_PLL1DIVR_PLL1P_Pos 9u
#define RCC_PLL1DIVR_PLL1P_Msk (0x7Fu << RCC_PLL1DIVR_PLL1P_Pos)
#define RCC_PLL1DIVR_PLL1Q_Pos 16u
#define RCC_PLL1DIVR_PLL1Q_Msk (0x7Fu << RCC_PLL1DIVR_PLL1Q_Pos)
#define RCC_PLL1DIVR_PLL1R_Pos 24u
#define RCC_PLL1DIVR_PLL1R_Msk (0x7Fu << RCC_PLL1DIVR_PLL1R_Pos)

// CIFR / CICR
#define RCC_CIFR_HSECSSF (1u << 10)
#define RCC_CICR_HSECSSC (1u << 10)

// CCIPR2
#define RCC_CCIPR2_SAI1SEL_Pos 5u
#define RCC_CCIPR2_SAI1SEL_Msk (7u << RCC_CCIPR2_SAI1SEL_Pos)
#define RCC_CCIPR2_SAI1SEL_PLL1P 2u
#define RCC_CCIPR2_RNGSEL_Pos 12u
#define RCC_CCIPR2_RNGSEL_Msk (3u << RCC_CCIPR2_RNGSEL_Pos)
#define RCC_CCIPR2_SDMMCSEL (1u << 14)
#define RCC_CCIPR2_OTGHSSEL_Pos 30u
#define RCC_CCIPR2_OTGHSSEL_Msk (3u << RCC_CCIPR2_OTGHSSEL_Pos)

// BDCR
#define RCC_BDCR_LSEON (1u << 0)
#define RCC_BDCR_LSERDY (1u << 1)
#define RCC_BDCR_LSEBYP (1u << 2)
#define RCC_BDCR_LSEDRV_Pos 3u
#define RCC_BDCR_LSEDRV_Msk (3u << RCC_BDCR_LSEDRV_Pos)
#define RCC_BDCR_LSECSSON (1u << 5)
#define RCC_BDCR_LSECSSD (1u << 6)
#define RCC_BDCR_LSESYSEN (1u << 7)
#define RCC_BDCR_RTCSEL_Pos 8u
#define RCC_BDCR_RTCSEL_Msk (3u << RCC_BDCR_RTCSEL_Pos)
#define RCC_BDCR_RTCSEL_LSE 1u
#define RCC_BDCR_LSESYSRDY (1u << 11)
#define RCC_BDCR_RTCEN (1u << 15)
#define RCC_BDCR_BDRST (1u << 16)

// Enable bits used directly (the bus table holds the rest).
#define RCC_AHB3ENR_PWREN (1u << 2)
#define RCC_APB3ENR_SYSCFGEN (1u << 1)
#define RCC_APB3ENR_RTCAPBEN (1u << 21)
#define RCC_APB3SMENR_RTCAPBSMEN (1u << 21)
