// I2C register block.
#pragma once

#include "opal_hal/regs/reg.h"

struct I2C_TypeDef {
    OpalReg32 CR1;      // 0x00 control 1
    OpalReg32 CR2;      // 0x04 control 2 (the transfer control)
    OpalReg32 OAR1;     // 0x08 own address 1
    OpalReg32 OAR2;     // 0x0C own address 2
    OpalReg32 TIMINGR;  // 0x10 timing
    OpalReg32 TIMEOUTR; // 0x14 time-out
    OpalReg32 ISR;      // 0x18 interrupt and status
    OpalReg32 ICR;      // 0x1C interrupt flag clear, write only
    OpalReg32 PECR;     // 0x20 packet error checking
    OpalReg32 RXDR;     // 0x24 received data
    OpalReg32 TXDR;     // 0x28 transmit data
    OpalReg32 AUTOCR;   // 0x2C autonomous mode
    OpalReg32 RESERVED[244];
};
static_assert(sizeof(I2C_TypeDef) == 0x400, "I2C blocks are 0x400 apart");

#define I2C1_BASE 0x40005400u
OPAL_REG_BLOCK(I2C_TypeDef, I2C1, I2C1_BASE);
#define I2C1 OPAL_REG_PTR(I2C_TypeDef, I2C1, I2C1_BASE)

// CR1
#define I2C_CR1_PE (1u << 0)
#define I2C_CR1_DNF_Msk (0xFu << 8)
#define I2C_CR1_ANFOFF (1u << 12)
#define I2C_CR1_NOSTRETCH (1u << 17)
#define I2C_CR1_GCEN (1u << 19)

// CR2
#define I2C_CR2_SADD_Msk 0x3FFu
#define I2C_CR2_RD_WRN (1u << 10)
#define I2C_CR2_ADD10 (1u << 11)
#define I2C_CR2_HEAD10R (1u << 12)
#define I2C_CR2_START (1u << 13)
#define I2C_CR2_STOP (1u << 14)
#define I2C_CR2_NACK (1u << 15)
#define I2C_CR2_NBYTES_Pos 16u
#define I2C_CR2_NBYTES_Msk (0xFFu << I2C_CR2_NBYTES_Pos)
#define I2C_CR2_RELOAD (1u << 24)
#define I2C_CR2_AUTOEND (1u << 25)

// OAR1 / OAR2
#define I2C_OAR1_OA1_Msk 0x3FFu
#define I2C_OAR1_OA1MODE (1u << 10)
#define I2C_OAR1_OA1EN (1u << 15)
#define I2C_OAR2_OA2EN (1u << 15)

// ISR
#define I2C_ISR_TXE (1u << 0)
#define I2C_ISR_TXIS (1u << 1)
#define I2C_ISR_RXNE (1u << 2)
#define I2C_ISR_NACKF (1u << 4)
#define I2C_ISR_STOPF (1u << 5)
#define I2C_ISR_TC (1u << 6)
#define I2C_ISR_TCR (1u << 7)
#define I2C_ISR_BERR (1u << 8)
#define I2C_ISR_ARLO (1u << 9)
#define I2C_ISR_BUSY (1u << 15)

// ICR
#define I2C_ICR_NACKCF (1u << 4)
#define I2C_ICR_STOPCF (1u << 5)
#define I2C_ICR_BERRCF (1u << 8)
#define I2C_ICR_ARLOCF (1u << 9)
