// UCPD1 register block: the USB Type-C and Power Delivery interface.
#pragma once

#include "opal_hal/regs/reg.h"

struct UCPD_TypeDef {
    OpalReg32 CFG1;       // 0x00 configuration 1 (clocks, ordered sets, DMA, enable)
    OpalReg32 CFG2;       // 0x04 configuration 2 (receive filters)
    OpalReg32 CFG3;       // 0x08 configuration 3 (CC trimming)
    OpalReg32 CR;         // 0x0C control
    OpalReg32 IMR;        // 0x10 interrupt mask
    OpalReg32 SR;         // 0x14 status
    OpalReg32 ICR;        // 0x18 interrupt flag clear, write only
    OpalReg32 TX_ORDSET;  // 0x1C ordered set to transmit
    OpalReg32 TX_PAYSZ;   // 0x20 payload size to transmit
    OpalReg32 TXDR;       // 0x24 transmit data
    OpalReg32 RX_ORDSET;  // 0x28 received ordered set
    OpalReg32 RX_PAYSZ;   // 0x2C received payload size
    OpalReg32 RXDR;       // 0x30 received data
    OpalReg32 RX_ORDEXT1; // 0x34 extra ordered set 1 to detect
    OpalReg32 RX_ORDEXT2; // 0x38 extra ordered set 2 to detect
    OpalReg32 RESERVED[241];
};
static_assert(sizeof(UCPD_TypeDef) == 0x400, "the UCPD block spans 0x400 bytes");

#define UCPD1_BASE 0x4000DC00u
OPAL_REG_BLOCK(UCPD_TypeDef, UCPD1, UCPD1_BASE);
#define UCPD1 OPAL_REG_PTR(UCPD_TypeDef, UCPD1, UCPD1_BASE)

// CFG1: every field but UCPDEN, TXDMAEN and RXDMAEN is written with UCPDEN clear.
#define UCPD_CFG1_HBITCLKDIV_Pos 0u
#define UCPD_CFG1_HBITCLKDIV_Msk (0x3Fu << UCPD_CFG1_HBITCLKDIV_Pos)
#define UCPD_CFG1_IFRGAP_Pos 6u
#define UCPD_CFG1_IFRGAP_Msk (0x1Fu << UCPD_CFG1_IFRGAP_Pos)
#define UCPD_CFG1_TRANSWIN_Pos 11u
#define UCPD_CFG1_TRANSWIN_Msk (0x1Fu << UCPD_CFG1_TRANSWIN_Pos)
#define UCPD_CFG1_PSC_UCPDCLK_Pos 17u
#define UCPD_CFG1_PSC_UCPDCLK_Msk (7u << UCPD_CFG1_PSC_UCPDCLK_Pos)
#define UCPD_CFG1_PSC_UCPDCLK_DIV2 (1u << UCPD_CFG1_PSC_UCPDCLK_Pos)
#define UCPD_CFG1_RXORDSETEN_Pos 20u
#define UCPD_CFG1_RXORDSETEN_Msk (0x1FFu << UCPD_CFG1_RXORDSETEN_Pos)
#define UCPD_CFG1_RXORDSETEN_SOP (1u << (UCPD_CFG1_RXORDSETEN_Pos + 0))
#define UCPD_CFG1_RXORDSETEN_SOP1 (1u << (UCPD_CFG1_RXORDSETEN_Pos + 1))
#define UCPD_CFG1_RXORDSETEN_SOP2 (1u << (UCPD_CFG1_RXORDSETEN_Pos + 2))
#define UCPD_CFG1_RXORDSETEN_HARDRST (1u << (UCPD_CFG1_RXORDSETEN_Pos + 3))
#define UCPD_CFG1_RXORDSETEN_CABLERST (1u << (UCPD_CFG1_RXORDSETEN_Pos + 4))
#define UCPD_CFG1_RXORDSETEN_SOP1DEBUG (1u << (UCPD_CFG1_RXORDSETEN_Pos + 5))
#define UCPD_CFG1_RXORDSETEN_SOP2DEBUG (1u << (UCPD_CFG1_RXORDSETEN_Pos + 6))
#define UCPD_CFG1_RXORDSETEN_SOPEXT1 (1u << (UCPD_CFG1_RXORDSETEN_Pos + 7))
#define UCPD_CFG1_RXORDSETEN_SOPEXT2 (1u << (UCPD_CFG1_RXORDSETEN_Pos + 8))
#define UCPD_CFG1_TXDMAEN (1u << 29)
#define UCPD_CFG1_RXDMAEN (1u << 30)
#define UCPD_CFG1_UCPDEN (1u << 31)

// CFG2
#define UCPD_CFG2_RXFILTDIS (1u << 0)
#define UCPD_CFG2_RXFILT2N3 (1u << 1)
#define UCPD_CFG2_FORCECLK (1u << 2)
#define UCPD_CFG2_WUPEN (1u << 3)
#define UCPD_CFG2_RXAFILTEN (1u << 8)

// CR
#define UCPD_CR_TXMODE_Pos 0u
#define UCPD_CR_TXMODE_Msk (3u << UCPD_CR_TXMODE_Pos)
#define UCPD_CR_TXMODE_PACKET (0u << UCPD_CR_TXMODE_Pos)
#define UCPD_CR_TXMODE_CABLE_RESET (1u << UCPD_CR_TXMODE_Pos)
#define UCPD_CR_TXMODE_BIST (2u << UCPD_CR_TXMODE_Pos)
#define UCPD_CR_TXSEND (1u << 2)
#define UCPD_CR_TXHRST (1u << 3)
#define UCPD_CR_RXMODE (1u << 4)
#define UCPD_CR_PHYRXEN (1u << 5)
#define UCPD_CR_PHYCCSEL (1u << 6) // 0: CC1, 1: CC2
#define UCPD_CR_ANASUBMODE_Pos 7u
#define UCPD_CR_ANASUBMODE_Msk (3u << UCPD_CR_ANASUBMODE_Pos)
#define UCPD_CR_ANAMODE (1u << 9) // 0: source (Rp), 1: sink (Rd)
#define UCPD_CR_CCENABLE_Pos 10u
#define UCPD_CR_CCENABLE_Msk (3u << UCPD_CR_CCENABLE_Pos)
#define UCPD_CR_CCENABLE_CC1 (1u << UCPD_CR_CCENABLE_Pos)
#define UCPD_CR_CCENABLE_CC2 (2u << UCPD_CR_CCENABLE_Pos)
#define UCPD_CR_CC1VCONNEN (1u << 13)
#define UCPD_CR_CC2VCONNEN (1u << 14)
#define UCPD_CR_FRSRXEN (1u << 16)
#define UCPD_CR_FRSTX (1u << 17)
#define UCPD_CR_RDCH (1u << 18)
#define UCPD_CR_CC1TCDIS (1u << 20)
#define UCPD_CR_CC2TCDIS (1u << 21)

// IMR (the enable of each SR flag, at the flag's position)
#define UCPD_IMR_TXISIE (1u << 0)
#define UCPD_IMR_TXMSGDISCIE (1u << 1)
#define UCPD_IMR_TXMSGSENTIE (1u << 2)
#define UCPD_IMR_TXMSGABTIE (1u << 3)
#define UCPD_IMR_HRSTDISCIE (1u << 4)
#define UCPD_IMR_HRSTSENTIE (1u << 5)
#define UCPD_IMR_TXUNDIE (1u << 6)
#define UCPD_IMR_RXNEIE (1u << 8)
#define UCPD_IMR_RXORDDETIE (1u << 9)
#define UCPD_IMR_RXHRSTDETIE (1u << 10)
#define UCPD_IMR_RXOVRIE (1u << 11)
#define UCPD_IMR_RXMSGENDIE (1u << 12)
#define UCPD_IMR_TYPECEVT1IE (1u << 14)
#define UCPD_IMR_TYPECEVT2IE (1u << 15)
#define UCPD_IMR_FRSEVTIE (1u << 20)

// SR
#define UCPD_SR_TXIS (1u << 0)
#define UCPD_SR_TXMSGDISC (1u << 1)
#define UCPD_SR_TXMSGSENT (1u << 2)
#define UCPD_SR_TXMSGABT (1u << 3)
#define UCPD_SR_HRSTDISC (1u << 4)
#define UCPD_SR_HRSTSENT (1u << 5)
#define UCPD_SR_TXUND (1u << 6)
#define UCPD_SR_RXNE (1u << 8)
#define UCPD_SR_RXORDDET (1u << 9)
#define UCPD_SR_RXHRSTDET (1u << 10)
#define UCPD_SR_RXOVR (1u << 11)
#define UCPD_SR_RXMSGEND (1u << 12)
#define UCPD_SR_RXERR (1u << 13)
#define UCPD_SR_TYPECEVT1 (1u << 14)
#define UCPD_SR_TYPECEVT2 (1u << 15)
#define UCPD_SR_TYPEC_VSTATE_CC1_Pos 16u
#define UCPD_SR_TYPEC_VSTATE_CC1_Msk (3u << UCPD_SR_TYPEC_VSTATE_CC1_Pos)
#define UCPD_SR_TYPEC_VSTATE_CC2_Pos 18u
#define UCPD_SR_TYPEC_VSTATE_CC2_Msk (3u << UCPD_SR_TYPEC_VSTATE_CC2_Pos)
#define UCPD_SR_FRSEVT (1u << 20)

// ICR (the clear of each SR flag, at the flag's position)
#define UCPD_ICR_TXMSGDISCCF (1u << 1)
#define UCPD_ICR_TXMSGSENTCF (1u << 2)
#define UCPD_ICR_TXMSGABTCF (1u << 3)
#define UCPD_ICR_HRSTDISCCF (1u << 4)
#define UCPD_ICR_HRSTSENTCF (1u << 5)
#define UCPD_ICR_TXUNDCF (1u << 6)
#define UCPD_ICR_RXORDDETCF (1u << 9)
#define UCPD_ICR_RXHRSTDETCF (1u << 10)
#define UCPD_ICR_RXOVRCF (1u << 11)
#define UCPD_ICR_RXMSGENDCF (1u << 12)
#define UCPD_ICR_TYPECEVT1CF (1u << 14)
#define UCPD_ICR_TYPECEVT2CF (1u << 15)
#define UCPD_ICR_FRSEVTCF (1u << 20)

// TX_ORDSET: four K-codes of five bits each, first code in the low bits.
#define UCPD_TX_ORDSET_Msk 0xFFFFFu
#define UCPD_ORDSET_SOP 0x8E318u  // Sync-1 Sync-1 Sync-1 Sync-2
#define UCPD_ORDSET_SOP1 0x31B18u // Sync-1 Sync-1 Sync-3 Sync-3
#define UCPD_ORDSET_SOP2 0x360D8u // Sync-1 Sync-3 Sync-1 Sync-3

// TX_PAYSZ / RX_PAYSZ
#define UCPD_PAYSZ_Msk 0x3FFu

// RX_ORDSET
#define UCPD_RX_ORDSET_RXORDSET_Msk 7u
#define UCPD_RX_ORDSET_RXSOP3OF4 (1u << 3)
#define UCPD_RX_ORDSET_RXSOPKINVALID_Pos 4u
#define UCPD_RX_ORDSET_RXSOPKINVALID_Msk (7u << UCPD_RX_ORDSET_RXSOPKINVALID_Pos)

// TYPEC_VSTATE levels as a sink sees the source's Rp.
#define UCPD_VSTATE_RA 0u  // nothing, or below vRd-USB
#define UCPD_VSTATE_USB 1u // default USB current
#define UCPD_VSTATE_1500MA 2u
#define UCPD_VSTATE_3000MA 3u

// DMA request lines of GPDMA1.
#define UCPD1_DMA_REQUEST_TX 90u
#define UCPD1_DMA_REQUEST_RX 91u
