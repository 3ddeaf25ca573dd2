// SAI register block (blocks A and B, PDM interface).
#pragma once

#include "opal_hal/regs/reg.h"

struct SAI_TypeDef {
    OpalReg32 GCR;    // 0x00 global configuration
    OpalReg32 ACR1;   // 0x04 block A configuration 1
    OpalReg32 ACR2;   // 0x08 block A configuration 2
    OpalReg32 AFRCR;  // 0x0C block A frame
    OpalReg32 ASLOTR; // 0x10 block A slots
    OpalReg32 AIM;    // 0x14 block A interrupt mask
    OpalReg32 ASR;    // 0x18 block A status
    OpalReg32 ACLRFR; // 0x1C block A flag clear
    OpalReg32 ADR;    // 0x20 block A data
    OpalReg32 BCR1;   // 0x24 block B ...
    OpalReg32 BCR2;
    OpalReg32 BFRCR;
    OpalReg32 BSLOTR;
    OpalReg32 BIM;
    OpalReg32 BSR;
    OpalReg32 BCLRFR;
    OpalReg32 BDR;    // 0x40
    OpalReg32 PDMCR;  // 0x44 PDM control
    OpalReg32 PDMDLY; // 0x48 PDM delay
    OpalReg32 RESERVED[237];
};
static_assert(sizeof(SAI_TypeDef) == 0x400, "SAI blocks are 0x400 apart");

#define SAI1_BASE 0x40015400u
OPAL_REG_BLOCK(SAI_TypeDef, SAI1, SAI1_BASE);
#define SAI1 OPAL_REG_PTR(SAI_TypeDef, SAI1, SAI1_BASE)

// xCR1
#define SAI_xCR1_MODE_Pos 0u
#define SAI_xCR1_MODE_Msk (3u << SAI_xCR1_MODE_Pos) // 00 master transmitter
#define SAI_xCR1_PRTCFG_Msk (3u << 2)               // 00 free protocol
#define SAI_xCR1_DS_Pos 5u
#define SAI_xCR1_DS_Msk (7u << SAI_xCR1_DS_Pos)
#define SAI_xCR1_DS_16BIT (4u << SAI_xCR1_DS_Pos)
#define SAI_xCR1_LSBFIRST (1u << 8)
#define SAI_xCR1_CKSTR (1u << 9)
#define SAI_xCR1_SYNCEN_Msk (3u << 10)
#define SAI_xCR1_MONO (1u << 12)
#define SAI_xCR1_OUTDRIV (1u << 13)
#define SAI_xCR1_SAIEN (1u << 16)
#define SAI_xCR1_DMAEN (1u << 17)
#define SAI_xCR1_NOMCK (1u << 19)
#define SAI_xCR1_MCKDIV_Pos 20u
#define SAI_xCR1_MCKDIV_Msk (0x3Fu << SAI_xCR1_MCKDIV_Pos)
#define SAI_xCR1_OSR (1u << 26)
#define SAI_xCR1_MCKEN (1u << 27)
// Every defined field of xCR1; the rest is reserved.
#define SAI_xCR1_FIELDS_Msk 0x0FFF3FFFu

// xCR2
#define SAI_xCR2_FTH_Msk (7u << 0) // 000 FIFO empty
#define SAI_xCR2_FFLUSH (1u << 3)
#define SAI_xCR2_COMP_Msk (3u << 14)
#define SAI_xCR2_CPL (1u << 13)

// xFRCR
#define SAI_xFRCR_FRL_Pos 0u
#define SAI_xFRCR_FSALL_Pos 8u
#define SAI_xFRCR_FSDEF (1u << 16)
#define SAI_xFRCR_FSPOL (1u << 17)
#define SAI_xFRCR_FSOFF (1u << 18)

// xSLOTR
#define SAI_xSLOTR_FBOFF_Pos 0u
#define SAI_xSLOTR_SLOTSZ_Pos 6u
#define SAI_xSLOTR_SLOTSZ_16BIT (1u << SAI_xSLOTR_SLOTSZ_Pos)
#define SAI_xSLOTR_NBSLOT_Pos 8u
#define SAI_xSLOTR_SLOTEN_Pos 16u

// PDMCR
#define SAI_PDMCR_PDMEN (1u << 0)
