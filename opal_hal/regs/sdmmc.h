// SDMMC1 register block: the command path state machine (CPSM), the data
// path state machine (DPSM) with its FIFO, and the internal DMA (IDMA).
#pragma once

#include <stdint.h>

#include "opal_hal/regs/reg.h"

struct SDMMC_TypeDef {
    OpalReg32 POWER;   // 0x00 power control
    OpalReg32 CLKCR;   // 0x04 clock control
    OpalReg32 ARG;     // 0x08 command argument
    OpalReg32 CMD;     // 0x0C command (writing CPSMEN sends it)
    OpalReg32 RESPCMD; // 0x10 index of the last command response, read only
    OpalReg32 RESP1;   // 0x14 response bits 127..96 (or the short response)
    OpalReg32 RESP2;   // 0x18 response bits 95..64
    OpalReg32 RESP3;   // 0x1C response bits 63..32
    OpalReg32 RESP4;   // 0x20 response bits 31..1 (bit 0 reads 0)
    OpalReg32 DTIMER;  // 0x24 data timeout in card clock periods
    OpalReg32 DLEN;    // 0x28 data length in bytes
    OpalReg32 DCTRL;   // 0x2C data control
    OpalReg32 DCOUNT;  // 0x30 data bytes still to move, read only
    OpalReg32 STA;     // 0x34 status, read only
    OpalReg32 ICR;     // 0x38 interrupt flag clear, write only
    OpalReg32 MASK;    // 0x3C interrupt enables
    OpalReg32 ACKTIME; // 0x40 boot acknowledgement timeout
    OpalReg32 RESERVED0[3];
    OpalReg32 IDMACTRL;  // 0x50 internal DMA control
    OpalReg32 IDMABSIZE; // 0x54 linked-list buffer size
    OpalReg32 IDMABASER; // 0x58 buffer base address (word aligned)
    OpalReg32 RESERVED1[2];
    OpalReg32 IDMALAR; // 0x64 linked-list address
    OpalReg32 IDMABAR; // 0x68 linked-list base
    OpalReg32 RESERVED2[5];
    OpalReg32 FIFO[16]; // 0x80 receive/transmit FIFO (every word reaches the same FIFO)
    OpalReg32 RESERVED3[208];
};
static_assert(sizeof(SDMMC_TypeDef) == 0x400, "the SDMMC block spans 1 KB");

#define SDMMC1_BASE 0x420C8000u
OPAL_REG_BLOCK(SDMMC_TypeDef, SDMMC1, SDMMC1_BASE);
#define SDMMC1 OPAL_REG_PTR(SDMMC_TypeDef, SDMMC1, SDMMC1_BASE)

// The address the internal DMA is given for a buffer. On the device that is
// the buffer's bus address; on the virtual device the model translates the
// 32-bit value back to the buffer (the low bits, and so the alignment, are
// kept).
#if defined(BRAMBLE_SIM)
extern "C" uint32_t bramble_sdmmc_idma_address(const void* buffer);
#else
inline uint32_t bramble_sdmmc_idma_address(const void* buffer) { return uint32_t(uintptr_t(buffer)); }
#endif

// POWER
#define SDMMC_POWER_PWRCTRL_Pos 0u
#define SDMMC_POWER_PWRCTRL_Msk (3u << SDMMC_POWER_PWRCTRL_Pos)
#define SDMMC_POWER_PWRCTRL_OFF (0u << SDMMC_POWER_PWRCTRL_Pos)
#define SDMMC_POWER_PWRCTRL_CYCLE (2u << SDMMC_POWER_PWRCTRL_Pos)
#define SDMMC_POWER_PWRCTRL_ON (3u << SDMMC_POWER_PWRCTRL_Pos)
#define SDMMC_POWER_VSWITCH (1u << 2)
#define SDMMC_POWER_VSWITCHEN (1u << 3)
#define SDMMC_POWER_DIRPOL (1u << 4)

// CLKCR
#define SDMMC_CLKCR_CLKDIV_Pos 0u
#define SDMMC_CLKCR_CLKDIV_Msk (0x3FFu << SDMMC_CLKCR_CLKDIV_Pos) // card clock = kernel / (2 x CLKDIV), 0: kernel
#define SDMMC_CLKCR_PWRSAV (1u << 12)
#define SDMMC_CLKCR_WIDBUS_Pos 14u
#define SDMMC_CLKCR_WIDBUS_Msk (3u << SDMMC_CLKCR_WIDBUS_Pos)
#define SDMMC_CLKCR_WIDBUS_1 (0u << SDMMC_CLKCR_WIDBUS_Pos)
#define SDMMC_CLKCR_WIDBUS_4 (1u << SDMMC_CLKCR_WIDBUS_Pos)
#define SDMMC_CLKCR_WIDBUS_8 (2u << SDMMC_CLKCR_WIDBUS_Pos)
#define SDMMC_CLKCR_NEGEDGE (1u << 16)
#define SDMMC_CLKCR_HWFC_EN (1u << 17)
#define SDMMC_CLKCR_DDR (1u << 18)
#define SDMMC_CLKCR_BUSSPEED (1u << 19)
#define SDMMC_CLKCR_SELCLKRX_Pos 20u
#define SDMMC_CLKCR_SELCLKRX_Msk (3u << SDMMC_CLKCR_SELCLKRX_Pos)

// CMD
#define SDMMC_CMD_CMDINDEX_Pos 0u
#define SDMMC_CMD_CMDINDEX_Msk (0x3Fu << SDMMC_CMD_CMDINDEX_Pos)
#define SDMMC_CMD_CMDTRANS (1u << 6) // the command starts the DPSM's transfer
#define SDMMC_CMD_CMDSTOP (1u << 7)  // the command stops a transfer
#define SDMMC_CMD_WAITRESP_Pos 8u
#define SDMMC_CMD_WAITRESP_Msk (3u << SDMMC_CMD_WAITRESP_Pos)
#define SDMMC_CMD_WAITRESP_NONE (0u << SDMMC_CMD_WAITRESP_Pos)
#define SDMMC_CMD_WAITRESP_SHORT (1u << SDMMC_CMD_WAITRESP_Pos)       // 48 bits, CRC checked
#define SDMMC_CMD_WAITRESP_SHORT_NOCRC (2u << SDMMC_CMD_WAITRESP_Pos) // 48 bits, no CRC (R3)
#define SDMMC_CMD_WAITRESP_LONG (3u << SDMMC_CMD_WAITRESP_Pos)        // 136 bits (R2)
#define SDMMC_CMD_WAITINT (1u << 10)
#define SDMMC_CMD_WAITPEND (1u << 11)
#define SDMMC_CMD_CPSMEN (1u << 12)
#define SDMMC_CMD_DTHOLD (1u << 13)
#define SDMMC_CMD_BOOTMODE (1u << 14)
#define SDMMC_CMD_BOOTEN (1u << 15)
#define SDMMC_CMD_CMDSUSPEND (1u << 16)

// DCTRL
#define SDMMC_DCTRL_DTEN (1u << 0)
#define SDMMC_DCTRL_DTDIR (1u << 1) // 1: card to controller
#define SDMMC_DCTRL_DTMODE_Pos 2u
#define SDMMC_DCTRL_DTMODE_Msk (3u << SDMMC_DCTRL_DTMODE_Pos)
#define SDMMC_DCTRL_DTMODE_BLOCK (0u << SDMMC_DCTRL_DTMODE_Pos)
#define SDMMC_DCTRL_DBLOCKSIZE_Pos 4u
#define SDMMC_DCTRL_DBLOCKSIZE_Msk (0xFu << SDMMC_DCTRL_DBLOCKSIZE_Pos) // block size 2^n bytes
#define SDMMC_DCTRL_RWSTART (1u << 8)
#define SDMMC_DCTRL_RWSTOP (1u << 9)
#define SDMMC_DCTRL_RWMOD (1u << 10)
#define SDMMC_DCTRL_SDIOEN (1u << 11)
#define SDMMC_DCTRL_BOOTACKEN (1u << 12)
#define SDMMC_DCTRL_FIFORST (1u << 13)

#define SDMMC_DLEN_Msk 0x01FFFFFFu

// STA, ICR and MASK share the bit positions (ICR and MASK only for the
// flags that can be cleared or raise the interrupt).
#define SDMMC_STA_CCRCFAIL (1u << 0)
#define SDMMC_STA_DCRCFAIL (1u << 1)
#define SDMMC_STA_CTIMEOUT (1u << 2)
#define SDMMC_STA_DTIMEOUT (1u << 3)
#define SDMMC_STA_TXUNDERR (1u << 4)
#define SDMMC_STA_RXOVERR (1u << 5)
#define SDMMC_STA_CMDREND (1u << 6)
#define SDMMC_STA_CMDSENT (1u << 7)
#define SDMMC_STA_DATAEND (1u << 8)
#define SDMMC_STA_DHOLD (1u << 9)
#define SDMMC_STA_DBCKEND (1u << 10)
#define SDMMC_STA_DABORT (1u << 11)
#define SDMMC_STA_DPSMACT (1u << 12)
#define SDMMC_STA_CPSMACT (1u << 13)
#define SDMMC_STA_TXFIFOHE (1u << 14)
#define SDMMC_STA_RXFIFOHF (1u << 15)
#define SDMMC_STA_TXFIFOF (1u << 16)
#define SDMMC_STA_RXFIFOF (1u << 17)
#define SDMMC_STA_TXFIFOE (1u << 18)
#define SDMMC_STA_RXFIFOE (1u << 19)
#define SDMMC_STA_BUSYD0 (1u << 20)
#define SDMMC_STA_BUSYD0END (1u << 21)
#define SDMMC_STA_SDIOIT (1u << 22)
#define SDMMC_STA_ACKFAIL (1u << 23)
#define SDMMC_STA_ACKTIMEOUT (1u << 24)
#define SDMMC_STA_VSWEND (1u << 25)
#define SDMMC_STA_CKSTOP (1u << 26)
#define SDMMC_STA_IDMATE (1u << 27)
#define SDMMC_STA_IDMABTC (1u << 28)

// The flags ICR clears (the static flags).
#define SDMMC_ICR_STATIC_FLAGS                                                                                \
    (SDMMC_STA_CCRCFAIL | SDMMC_STA_DCRCFAIL | SDMMC_STA_CTIMEOUT | SDMMC_STA_DTIMEOUT | SDMMC_STA_TXUNDERR | \
        SDMMC_STA_RXOVERR | SDMMC_STA_CMDREND | SDMMC_STA_CMDSENT | SDMMC_STA_DATAEND | SDMMC_STA_DHOLD |     \
        SDMMC_STA_DBCKEND | SDMMC_STA_DABORT | SDMMC_STA_BUSYD0END | SDMMC_STA_SDIOIT | SDMMC_STA_ACKFAIL |   \
        SDMMC_STA_ACKTIMEOUT | SDMMC_STA_VSWEND | SDMMC_STA_CKSTOP | SDMMC_STA_IDMATE | SDMMC_STA_IDMABTC)

// IDMACTRL
#define SDMMC_IDMACTRL_IDMAEN (1u << 0)
#define SDMMC_IDMACTRL_IDMABMODE (1u << 1) // 1: linked-list mode, 0: single buffer
