// FLASH: the embedded flash interface (non-secure side), and the fixed
// memory areas next to it: the main array, the OTP area, the unique id and
// the flash-size data register.
//
// The main array is read as ordinary memory; programming writes go through
// opal_reg_write_dword so the virtual device's flash model sees them.
#pragma once

#include "opal_hal/regs/reg.h"

struct FLASH_TypeDef {
    OpalReg32 ACR;          // 0x00 access control
    OpalReg32 RESERVED0;    // 0x04
    OpalReg32 NSKEYR;       // 0x08 non-secure key
    OpalReg32 SECKEYR;      // 0x0C secure key
    OpalReg32 OPTKEYR;      // 0x10 option key
    OpalReg32 RESERVED1;    // 0x14
    OpalReg32 PDKEY1R;      // 0x18 bank 1 power-down key
    OpalReg32 PDKEY2R;      // 0x1C bank 2 power-down key
    OpalReg32 NSSR;         // 0x20 non-secure status
    OpalReg32 SECSR;        // 0x24 secure status
    OpalReg32 NSCR;         // 0x28 non-secure control
    OpalReg32 SECCR;        // 0x2C secure control
    OpalReg32 ECCR;         // 0x30 ECC
    OpalReg32 OPSR;         // 0x34 operation status
    OpalReg32 RESERVED2[2]; // 0x38
    OpalReg32 OPTR;         // 0x40 option register
    OpalReg32 NSBOOTADD0R;  // 0x44
    OpalReg32 NSBOOTADD1R;  // 0x48
    OpalReg32 SECBOOTADD0R; // 0x4C
    OpalReg32 SECWM1R1;     // 0x50
    OpalReg32 SECWM1R2;     // 0x54
    OpalReg32 WRP1AR;       // 0x58
    OpalReg32 WRP1BR;       // 0x5C
    OpalReg32 SECWM2R1;     // 0x60
    OpalReg32 SECWM2R2;     // 0x64
    OpalReg32 WRP2AR;       // 0x68
    OpalReg32 WRP2BR;       // 0x6C
};

#define FLASH_R_BASE 0x40022000u
OPAL_REG_BLOCK(FLASH_TypeDef, FLASH, FLASH_R_BASE);
#define FLASH OPAL_REG_PTR(FLASH_TypeDef, FLASH, FLASH_R_BASE)

// ACR
#define FLASH_ACR_LATENCY_Pos 0u
#define FLASH_ACR_LATENCY_Msk (0xFu << FLASH_ACR_LATENCY_Pos)
#define FLASH_ACR_PRFTEN (1u << 8)

// NSSR
#define FLASH_NSSR_EOP (1u << 0)
#define FLASH_NSSR_OPERR (1u << 1)
#define FLASH_NSSR_PROGERR (1u << 3)
#define FLASH_NSSR_WRPERR (1u << 4)
#define FLASH_NSSR_PGAERR (1u << 5)
#define FLASH_NSSR_SIZERR (1u << 6)
#define FLASH_NSSR_PGSERR (1u << 7)
#define FLASH_NSSR_OPTWERR (1u << 13)
#define FLASH_NSSR_BSY (1u << 16)
#define FLASH_NSSR_WDW (1u << 17)

// NSCR
#define FLASH_NSCR_PG (1u << 0)
#define FLASH_NSCR_PER (1u << 1)
#define FLASH_NSCR_MER1 (1u << 2)
#define FLASH_NSCR_PNB_Pos 3u
#define FLASH_NSCR_PNB_Msk (0xFFu << FLASH_NSCR_PNB_Pos)
#define FLASH_NSCR_BKER (1u << 11)
#define FLASH_NSCR_BWR (1u << 14)
#define FLASH_NSCR_MER2 (1u << 15)
#define FLASH_NSCR_STRT (1u << 16)
#define FLASH_NSCR_OPTSTRT (1u << 17)
#define FLASH_NSCR_EOPIE (1u << 24)
#define FLASH_NSCR_ERRIE (1u << 25)
#define FLASH_NSCR_OBL_LAUNCH (1u << 27)
#define FLASH_NSCR_OPTLOCK (1u << 30)
#define FLASH_NSCR_LOCK (1u << 31)

// OPTR
#define FLASH_OPTR_PA15_PUPEN (1u << 28)

// Key sequences.
#define FLASH_KEY1 0x45670123u
#define FLASH_KEY2 0xCDEF89ABu
#define FLASH_OPTKEY1 0x08192A3Bu
#define FLASH_OPTKEY2 0x4C5D6E7Fu

// Memory areas.
#define FLASH_BASE 0x08000000u     // main array, bank 1 then bank 2
#define FLASH_OTP_BASE 0x0BFA0000u // 512 bytes of one-time-programmable area
#define FLASH_OTP_SIZE 0x200u
#define UID_BASE 0x0BFA0700u             // 96-bit unique device id
#define FLASHSIZE_BASE 0x0BFA07A0u       // 16-bit flash size in KB
#define FLASH_INFO_AREA_BASE 0x0BFA0000u // the page that holds OTP, UID and size
#define FLASH_INFO_AREA_SIZE 0x1000u
