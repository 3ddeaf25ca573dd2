// GPDMA1 register block: the global registers and sixteen channels.
#pragma once

#include "opal_hal/regs/reg.h"

struct DMA_Channel_TypeDef {
    OpalReg32 CLBAR; // 0x00 linked-list base address
    OpalReg32 RESERVED0[2];
    OpalReg32 CFCR; // 0x0C flag clear, write only
    OpalReg32 CSR;  // 0x10 status
    OpalReg32 CCR;  // 0x14 control
    OpalReg32 RESERVED1[10];
    OpalReg32 CTR1; // 0x40 transfer 1 (source and destination settings)
    OpalReg32 CTR2; // 0x44 transfer 2 (request selection)
    OpalReg32 CBR1; // 0x48 block 1 (bytes per block)
    OpalReg32 CSAR; // 0x4C source address
    OpalReg32 CDAR; // 0x50 destination address
    OpalReg32 CTR3; // 0x54
    OpalReg32 CBR2; // 0x58
    OpalReg32 RESERVED2[8];
    OpalReg32 CLLR; // 0x7C linked-list address
};
static_assert(sizeof(DMA_Channel_TypeDef) == 0x80, "DMA channels are 0x80 apart");

struct DMA_TypeDef {
    OpalReg32 SECCFGR;   // 0x00
    OpalReg32 PRIVCFGR;  // 0x04
    OpalReg32 RCFGLOCKR; // 0x08
    OpalReg32 MISR;      // 0x0C masked interrupt status
    OpalReg32 SMISR;     // 0x10
    OpalReg32 RESERVED[15];
    DMA_Channel_TypeDef CH[16]; // 0x50
};

#define GPDMA1_BASE 0x40020000u
#define GPDMA1_CHANNEL_COUNT 16u
OPAL_REG_BLOCK(DMA_TypeDef, GPDMA1, GPDMA1_BASE);
#define GPDMA1 OPAL_REG_PTR(DMA_TypeDef, GPDMA1, GPDMA1_BASE)

// CCR
#define DMA_CCR_EN (1u << 0)
#define DMA_CCR_RESET (1u << 1)
#define DMA_CCR_SUSP (1u << 2)
#define DMA_CCR_TCIE (1u << 8)
#define DMA_CCR_HTIE (1u << 9)
#define DMA_CCR_DTEIE (1u << 10)
#define DMA_CCR_ULEIE (1u << 11)
#define DMA_CCR_USEIE (1u << 12)
#define DMA_CCR_SUSPIE (1u << 13)
#define DMA_CCR_TOIE (1u << 14)
#define DMA_CCR_LSM (1u << 16) // link step mode: one block, then idle
#define DMA_CCR_LAP (1u << 17) // linked-list items fetched on AHB port 1
#define DMA_CCR_PRIO_Pos 22u
#define DMA_CCR_PRIO_Msk (3u << DMA_CCR_PRIO_Pos)
#define DMA_CCR_PRIO_HIGH (3u << DMA_CCR_PRIO_Pos)

// CSR and CFCR (the same bit positions)
#define DMA_CSR_IDLEF (1u << 0)
#define DMA_CSR_TCF (1u << 8)
#define DMA_CSR_HTF (1u << 9)
#define DMA_CSR_DTEF (1u << 10)
#define DMA_CSR_ULEF (1u << 11)
#define DMA_CSR_USEF (1u << 12)
#define DMA_CSR_SUSPF (1u << 13)
#define DMA_CSR_TOF (1u << 14)
#define DMA_CFCR_TCF DMA_CSR_TCF
#define DMA_CFCR_HTF DMA_CSR_HTF
#define DMA_CFCR_DTEF DMA_CSR_DTEF
#define DMA_CFCR_ULEF DMA_CSR_ULEF
#define DMA_CFCR_USEF DMA_CSR_USEF
#define DMA_CFCR_TOF DMA_CSR_TOF

// CLBAR: the high half of every linked-list item address of the channel
#define DMA_CLBAR_LBA_Msk 0xFFFF0000u

// CTR1 (data widths: 0 byte, 1 half-word, 2 word; burst lengths are the
// field + 1 beats)
#define DMA_CTR1_SDW_LOG2_Pos 0u
#define DMA_CTR1_SDW_LOG2_Msk (3u << DMA_CTR1_SDW_LOG2_Pos)
#define DMA_CTR1_SINC (1u << 3)
#define DMA_CTR1_SBL_1_Pos 4u
#define DMA_CTR1_SBL_1_Msk (0x3Fu << DMA_CTR1_SBL_1_Pos)
#define DMA_CTR1_PAM_Pos 11u
#define DMA_CTR1_PAM_Msk (3u << DMA_CTR1_PAM_Pos)
#define DMA_CTR1_SBX (1u << 13)
#define DMA_CTR1_SAP (1u << 14)
#define DMA_CTR1_SSEC (1u << 15)
#define DMA_CTR1_DDW_LOG2_Pos 16u
#define DMA_CTR1_DDW_LOG2_Msk (3u << DMA_CTR1_DDW_LOG2_Pos)
#define DMA_CTR1_DINC (1u << 19)
#define DMA_CTR1_DBL_1_Pos 20u
#define DMA_CTR1_DBL_1_Msk (0x3Fu << DMA_CTR1_DBL_1_Pos)
#define DMA_CTR1_DBX (1u << 26)
#define DMA_CTR1_DHX (1u << 27)
#define DMA_CTR1_DAP (1u << 30)
#define DMA_CTR1_DSEC (1u << 31)

// CTR2. A hardware request (SWREQ clear) paces the transfer: DREQ clear for
// a peripheral that is the source (peripheral to memory), set for one that is
// the destination (memory to peripheral).
#define DMA_CTR2_REQSEL_Msk 0x7Fu
#define DMA_CTR2_SWREQ (1u << 9)
#define DMA_CTR2_DREQ (1u << 10)
#define DMA_CTR2_BREQ (1u << 11)
#define DMA_CTR2_TRIGM_Pos 14u
#define DMA_CTR2_TRIGM_Msk (3u << DMA_CTR2_TRIGM_Pos)
#define DMA_CTR2_TRIGM_BLOCK (0u << DMA_CTR2_TRIGM_Pos)
#define DMA_CTR2_TRIGM_LINK (2u << DMA_CTR2_TRIGM_Pos)
#define DMA_CTR2_TRIGM_BURST (3u << DMA_CTR2_TRIGM_Pos) // one burst per trigger
#define DMA_CTR2_TRIGSEL_Pos 16u
#define DMA_CTR2_TRIGSEL_Msk (0x3Fu << DMA_CTR2_TRIGSEL_Pos)
#define DMA_CTR2_TRIGPOL_Pos 24u
#define DMA_CTR2_TRIGPOL_Msk (3u << DMA_CTR2_TRIGPOL_Pos)
#define DMA_CTR2_TRIGPOL_NONE (0u << DMA_CTR2_TRIGPOL_Pos) // no trigger
#define DMA_CTR2_TRIGPOL_RISING (1u << DMA_CTR2_TRIGPOL_Pos)
#define DMA_CTR2_TRIGPOL_FALLING (2u << DMA_CTR2_TRIGPOL_Pos)
#define DMA_CTR2_TCEM_Pos 30u
#define DMA_CTR2_TCEM_Msk (3u << DMA_CTR2_TCEM_Pos)
#define DMA_CTR2_TCEM_BLOCK (0u << DMA_CTR2_TCEM_Pos)    // TC (and HT) per block
#define DMA_CTR2_TCEM_LLI (2u << DMA_CTR2_TCEM_Pos)      // per linked-list item
#define DMA_CTR2_TCEM_LAST_LLI (3u << DMA_CTR2_TCEM_Pos) // only at the list's end

// CBR1
#define DMA_CBR1_BNDT_Msk 0xFFFFu

// CLLR: the low half of the next linked-list item's address (LA, word
// aligned; 0 ends the list) and which registers the item loads, in this
// order in memory: CTR1, CTR2, CBR1, CSAR, CDAR, (CTR3, CBR2 on channels 12
// to 15), CLLR.
#define DMA_CLLR_LA_Msk 0xFFFCu
#define DMA_CLLR_ULL (1u << 16)
#define DMA_CLLR_UB2 (1u << 25)
#define DMA_CLLR_UT3 (1u << 26)
#define DMA_CLLR_UDA (1u << 27)
#define DMA_CLLR_USA (1u << 28)
#define DMA_CLLR_UB1 (1u << 29)
#define DMA_CLLR_UT2 (1u << 30)
#define DMA_CLLR_UT1 (1u << 31)

// The 32-bit bus address of memory the channel is to read or write (CSAR,
// CDAR, a linked-list item's address split into CLBAR and CLLR, and the
// address words inside linked-list items). Every address given to the DMA
// goes through this function. On the device it is the pointer's value; on
// the virtual device, where memory lives at 64-bit host addresses, the DMA
// model records the full address and finds it again from the 32 bits (an
// address within 64 KB past a recorded one resolves against it).
#if defined(BRAMBLE_SIM)
extern "C" uint32_t bramble_dma_address(const volatile void* pointer);
static inline uint32_t opal_dma_address(const volatile void* pointer) { return bramble_dma_address(pointer); }
#else
static inline uint32_t opal_dma_address(const volatile void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}
#endif
