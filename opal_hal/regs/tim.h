// Timer register block (general-purpose and advanced-control timers share
// the layout; the break, dead-time and repetition registers only act on the
// advanced ones) and the instances the front panel's scan uses.
//
// TIM5 (32-bit general-purpose) paces the scan lines: its counter runs at
// the timer clock / (PSC + 1), an update every ARR + 1 counts; its trigger
// output (CR2.MMS) is the update when MMS = 2, and that is the GPDMA trigger
// input 46 and TIM8's internal trigger ITR4.
//
// TIM8 (advanced-control) makes the GCLK bursts: in one-pulse mode (OPM)
// with slave mode "trigger" (SMS = 6) on ITR4 (TS = 8), every trigger starts
// the counter for RCR + 1 periods of ARR + 1 counts, then the counter stops.
#pragma once

#include "opal_hal/regs/reg.h"

struct TIM_TypeDef {
    OpalReg32 CR1;   // 0x00 control 1
    OpalReg32 CR2;   // 0x04 control 2
    OpalReg32 SMCR;  // 0x08 slave mode control
    OpalReg32 DIER;  // 0x0C DMA and interrupt enable
    OpalReg32 SR;    // 0x10 status (flags are cleared by writing 0)
    OpalReg32 EGR;   // 0x14 event generation, write only
    OpalReg32 CCMR1; // 0x18 capture/compare mode 1 (channels 1, 2)
    OpalReg32 CCMR2; // 0x1C capture/compare mode 2 (channels 3, 4)
    OpalReg32 CCER;  // 0x20 capture/compare enable
    OpalReg32 CNT;   // 0x24 counter
    OpalReg32 PSC;   // 0x28 prescaler
    OpalReg32 ARR;   // 0x2C auto-reload
    OpalReg32 RCR;   // 0x30 repetition counter
    OpalReg32 CCR1;  // 0x34 capture/compare 1
    OpalReg32 CCR2;  // 0x38
    OpalReg32 CCR3;  // 0x3C
    OpalReg32 CCR4;  // 0x40
    OpalReg32 BDTR;  // 0x44 break and dead-time
    OpalReg32 CCR5;  // 0x48
    OpalReg32 CCR6;  // 0x4C
    OpalReg32 CCMR3; // 0x50 capture/compare mode 3 (channels 5, 6)
    OpalReg32 DTR2;  // 0x54 dead-time 2
    OpalReg32 ECR;   // 0x58 encoder control
    OpalReg32 TISEL; // 0x5C input selection
    OpalReg32 AF1;   // 0x60 alternate function 1
    OpalReg32 AF2;   // 0x64 alternate function 2
    OpalReg32 OR1;   // 0x68 option
    OpalReg32 RESERVED0[220];
    OpalReg32 DCR;  // 0x3DC DMA control
    OpalReg32 DMAR; // 0x3E0 DMA address for full transfer
    OpalReg32 RESERVED1[7];
};
static_assert(sizeof(TIM_TypeDef) == 0x400, "timer blocks are 0x400 apart");

#define TIM5_BASE 0x40000C00u
#define TIM8_BASE 0x40013400u
OPAL_REG_BLOCK(TIM_TypeDef, TIM5, TIM5_BASE);
OPAL_REG_BLOCK(TIM_TypeDef, TIM8, TIM8_BASE);
#define TIM5 OPAL_REG_PTR(TIM_TypeDef, TIM5, TIM5_BASE)
#define TIM8 OPAL_REG_PTR(TIM_TypeDef, TIM8, TIM8_BASE)

// The GPDMA trigger input (CTR2.TRIGSEL) of TIM5's trigger output.
#define TIM5_TRGO_GPDMA_TRIGGER 46u

// CR1
#define TIM_CR1_CEN (1u << 0)
#define TIM_CR1_UDIS (1u << 1)
#define TIM_CR1_URS (1u << 2)
#define TIM_CR1_OPM (1u << 3)
#define TIM_CR1_DIR (1u << 4)
#define TIM_CR1_CMS_Pos 5u
#define TIM_CR1_CMS_Msk (3u << TIM_CR1_CMS_Pos)
#define TIM_CR1_ARPE (1u << 7)
#define TIM_CR1_CKD_Pos 8u
#define TIM_CR1_CKD_Msk (3u << TIM_CR1_CKD_Pos)
#define TIM_CR1_UIFREMAP (1u << 11)
#define TIM_CR1_DITHEN (1u << 12)

// CR2 (MMS is four bits: MMS[2:0] at 4..6, MMS[3] at 25)
#define TIM_CR2_CCPC (1u << 0)
#define TIM_CR2_CCUS (1u << 2)
#define TIM_CR2_CCDS (1u << 3)
#define TIM_CR2_MMS_Pos 4u
#define TIM_CR2_MMS_Msk ((7u << TIM_CR2_MMS_Pos) | (1u << 25))
#define TIM_CR2_MMS_RESET (0u << TIM_CR2_MMS_Pos)
#define TIM_CR2_MMS_ENABLE (1u << TIM_CR2_MMS_Pos)
#define TIM_CR2_MMS_UPDATE (2u << TIM_CR2_MMS_Pos)
#define TIM_CR2_TI1S (1u << 7)

// SMCR (SMS is four bits: SMS[2:0] at 0..2, SMS[3] at 16; TS is five bits:
// TS[2:0] at 4..6, TS[4:3] at 20..21)
#define TIM_SMCR_SMS_Msk ((7u << 0) | (1u << 16))
#define TIM_SMCR_SMS_TRIGGER (6u << 0)
#define TIM_SMCR_OCCS (1u << 3)
#define TIM_SMCR_TS_Msk ((7u << 4) | (3u << 20))
#define TIM_SMCR_TS_ITR0 0u
#define TIM_SMCR_TS_ITR1 (1u << 4)
#define TIM_SMCR_TS_ITR2 (2u << 4)
#define TIM_SMCR_TS_ITR3 (3u << 4)
#define TIM_SMCR_TS_ITR4 (1u << 20) // TS = 0b01000
#define TIM_SMCR_MSM (1u << 7)

// DIER
#define TIM_DIER_UIE (1u << 0)
#define TIM_DIER_CC1IE (1u << 1)
#define TIM_DIER_CC2IE (1u << 2)
#define TIM_DIER_CC3IE (1u << 3)
#define TIM_DIER_CC4IE (1u << 4)
#define TIM_DIER_COMIE (1u << 5)
#define TIM_DIER_TIE (1u << 6)
#define TIM_DIER_BIE (1u << 7)
#define TIM_DIER_UDE (1u << 8)

// SR
#define TIM_SR_UIF (1u << 0)
#define TIM_SR_CC1IF (1u << 1)
#define TIM_SR_CC2IF (1u << 2)
#define TIM_SR_CC3IF (1u << 3)
#define TIM_SR_CC4IF (1u << 4)
#define TIM_SR_COMIF (1u << 5)
#define TIM_SR_TIF (1u << 6)
#define TIM_SR_BIF (1u << 7)

// EGR
#define TIM_EGR_UG (1u << 0)
#define TIM_EGR_CC1G (1u << 1)
#define TIM_EGR_TG (1u << 6)

// CCMR1/CCMR2 output compare fields. The mode of the channel in the low half
// (1 or 3) sits at bits 4..6 and 16, the other one (2 or 4) at 12..14 and 24.
#define TIM_CCMR_OC_LOW_PE (1u << 3)
#define TIM_CCMR_OC_LOW_M_Msk ((7u << 4) | (1u << 16))
#define TIM_CCMR_OC_HIGH_PE (1u << 11)
#define TIM_CCMR_OC_HIGH_M_Msk ((7u << 12) | (1u << 24))
// Output compare modes (OCxM), for the low channel; shift left by 8 for the
// high one.
#define TIM_OCM_FROZEN (0u << 4)
#define TIM_OCM_TOGGLE (3u << 4)
#define TIM_OCM_PWM1 (6u << 4)
#define TIM_OCM_PWM2 (7u << 4)
#define TIM_CCMR1_OC1PE TIM_CCMR_OC_LOW_PE
#define TIM_CCMR1_OC1M_Msk TIM_CCMR_OC_LOW_M_Msk
#define TIM_CCMR1_OC2PE TIM_CCMR_OC_HIGH_PE
#define TIM_CCMR1_OC2M_Msk TIM_CCMR_OC_HIGH_M_Msk
#define TIM_CCMR2_OC3PE TIM_CCMR_OC_LOW_PE
#define TIM_CCMR2_OC3M_Msk TIM_CCMR_OC_LOW_M_Msk
#define TIM_CCMR2_OC4PE TIM_CCMR_OC_HIGH_PE
#define TIM_CCMR2_OC4M_Msk TIM_CCMR_OC_HIGH_M_Msk

// CCER: four bits per channel n (1..4) at 4 (n - 1): CCnE, CCnP, CCnNE, CCnNP.
#define TIM_CCER_CCE(n) (1u << (4u * ((n)-1u)))
#define TIM_CCER_CCP(n) (2u << (4u * ((n)-1u)))
#define TIM_CCER_CCNE(n) (4u << (4u * ((n)-1u)))
#define TIM_CCER_CCNP(n) (8u << (4u * ((n)-1u)))

// BDTR
#define TIM_BDTR_MOE (1u << 15)

// RCR (16 bits on the advanced timers)
#define TIM_RCR_REP_Msk 0xFFFFu
