// GPDMA1 register block: the global registers and sixteen channels.
#pragma once

#include "opal_hal/regs/reg.h"

struct DMA_Channel_TypeDef {
    OpalReg32 CLBAR;  // 0x00 linked-list base address
    OpalReg32 RESERVED0[2];
    OpalReg32 CFCR;   // 0x0C flag clear, write only
    OpalReg32 CSR;    // 0x10 status
    OpalReg32 CCR;    // 0x14 control
    OpalReg32 RESERVED1[10];
    OpalReg32 CTR1;   // 0x40 transfer 1 (source and destination settings)
    OpalReg32 CTR2;   // 0x44 transfer 2 (request selection)
    OpalReg32 CBR1;   // 0x48 block 1 (bytes per block)
    OpalReg32 CSAR;   // 0x4C source address
    OpalReg32 CDAR;   // 0x50 destination address
    OpalReg32 CTR3;   // 0x54
    OpalReg32 CBR2;   // 0x58
    OpalReg32 RESERVED2[8];
    OpalReg32 CLLR;   // 0x7C linked-list address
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

// CTR2
#define DMA_CTR2_REQSEL_Msk 0x7Fu
