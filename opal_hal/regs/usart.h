// USART/UART/LPUART register block (the same layout for every serial port).
#pragma once

#include "opal_hal/regs/reg.h"

// Gives the serial ports one register layout, so code that takes a USART_TypeDef pointer can drive
// whichever port it is handed. The masks below apply to the register named in their prefix and
// combine with OR. ISR reports events, ICR clears the latched ones at the same bit positions, and
// RQR and ICR take plain stores because they cannot be read back for a read-modify-write.
struct USART_TypeDef {
    OpalReg32 CR1;    // 0x00 control 1
    OpalReg32 CR2;    // 0x04 control 2
    OpalReg32 CR3;    // 0x08 control 3
    OpalReg32 BRR;    // 0x0C baud-rate divider
    OpalReg32 GTPR;   // 0x10 guard time and prescaler (smartcard, IrDA)
    OpalReg32 RTOR;   // 0x14 receiver time-out
    OpalReg32 RQR;    // 0x18 requests, write only
    OpalReg32 ISR;    // 0x1C interrupt and status, read only
    OpalReg32 ICR;    // 0x20 interrupt flag clear, write only
    OpalReg32 RDR;    // 0x24 received data
    OpalReg32 TDR;    // 0x28 transmit data
    OpalReg32 PRESC;  // 0x2C kernel-clock prescaler
    OpalReg32 AUTOCR; // 0x30 autonomous mode
    // Pads the block: 13 registers take 0x34 bytes and 243 words take 0x3CC, together 0x400. A
    // register added above must take a word from here.
    OpalReg32 RESERVED[243];
};
static_assert(sizeof(USART_TypeDef) == 0x400, "serial ports are 0x400 apart");

#define USART1_BASE 0x40013800u
#define USART2_BASE 0x40004400u
#define USART3_BASE 0x40004800u
#define UART4_BASE 0x40004C00u
#define UART5_BASE 0x40005000u
#define USART6_BASE 0x40006400u
#define LPUART1_BASE 0x46002400u

// These precede the pointer macros of the same names, so each port name is still a plain token
// when OPAL_REG_BLOCK receives it.
OPAL_REG_BLOCK(USART_TypeDef, USART1, USART1_BASE);
OPAL_REG_BLOCK(USART_TypeDef, USART2, USART2_BASE);
OPAL_REG_BLOCK(USART_TypeDef, USART3, USART3_BASE);
OPAL_REG_BLOCK(USART_TypeDef, UART4, UART4_BASE);
OPAL_REG_BLOCK(USART_TypeDef, UART5, UART5_BASE);
OPAL_REG_BLOCK(USART_TypeDef, USART6, USART6_BASE);
OPAL_REG_BLOCK(USART_TypeDef, LPUART1, LPUART1_BASE);

#define USART1 OPAL_REG_PTR(USART_TypeDef, USART1, USART1_BASE)
#define USART2 OPAL_REG_PTR(USART_TypeDef, USART2, USART2_BASE)
#define USART3 OPAL_REG_PTR(USART_TypeDef, USART3, USART3_BASE)
#define UART4 OPAL_REG_PTR(USART_TypeDef, UART4, UART4_BASE)
#define UART5 OPAL_REG_PTR(USART_TypeDef, UART5, UART5_BASE)
#define USART6 OPAL_REG_PTR(USART_TypeDef, USART6, USART6_BASE)
#define LPUART1 OPAL_REG_PTR(USART_TypeDef, LPUART1, LPUART1_BASE)

// CR1
#define USART_CR1_UE (1u << 0)
#define USART_CR1_RE (1u << 2)
#define USART_CR1_TE (1u << 3)
#define USART_CR1_IDLEIE (1u << 4)
#define USART_CR1_RXFNEIE (1u << 5)
#define USART_CR1_TCIE (1u << 6)
// The flag behind this enable stays set while the transmit FIFO has room, so leaving it on with
// nothing to send makes the interrupt fire again at once.
#define USART_CR1_TXFNFIE (1u << 7)
#define USART_CR1_PEIE (1u << 8)
#define USART_CR1_PS (1u << 9)
#define USART_CR1_PCE (1u << 10)
#define USART_CR1_M0 (1u << 12)
#define USART_CR1_OVER8 (1u << 15)
#define USART_CR1_M1 (1u << 28)
#define USART_CR1_FIFOEN (1u << 29)
// The two bits are not adjacent, so clear both before setting a length: ORing the 9-bit code over
// the 7-bit one gives 11, which is no listed code.
#define USART_CR1_M_Msk (USART_CR1_M0 | USART_CR1_M1)
// Word length codes (M1:M0): 00 8 bits, 01 9 bits, 10 7 bits.
#define USART_CR1_M_8BIT 0u
// The word length counts the parity bit, so 8 data bits with PCE set need this code.
#define USART_CR1_M_9BIT USART_CR1_M0
#define USART_CR1_M_7BIT USART_CR1_M1

// CR2
#define USART_CR2_STOP_Pos 12u
// Codes do not follow length, and ORing 2 over a leftover 1 gives 3, which is 1.5 stop bits; clear
// the field first.
#define USART_CR2_STOP_Msk (3u << USART_CR2_STOP_Pos)
#define USART_CR2_STOP_1 (0u << USART_CR2_STOP_Pos)
#define USART_CR2_STOP_0_5 (1u << USART_CR2_STOP_Pos)
#define USART_CR2_STOP_2 (2u << USART_CR2_STOP_Pos)
#define USART_CR2_STOP_1_5 (3u << USART_CR2_STOP_Pos)
#define USART_CR2_ABREN (1u << 20)
#define USART_CR2_ABRMODE_Pos 21u
#define USART_CR2_ABRMODE_Msk (3u << USART_CR2_ABRMODE_Pos)

// CR3
#define USART_CR3_EIE (1u << 0)
#define USART_CR3_RTSE (1u << 8)
#define USART_CR3_CTSE (1u << 9)
#define USART_CR3_TXFTIE (1u << 23)
#define USART_CR3_RXFTCFG_Msk (7u << 25)
#define USART_CR3_RXFTIE (1u << 28)
#define USART_CR3_TXFTCFG_Msk (7u << 29)

// RQR
#define USART_RQR_ABRRQ (1u << 0)
#define USART_RQR_RXFRQ (1u << 3)
#define USART_RQR_TXFRQ (1u << 4)

// ISR
#define USART_ISR_PE (1u << 0)
#define USART_ISR_FE (1u << 1)
#define USART_ISR_NE (1u << 2)
#define USART_ISR_ORE (1u << 3)
#define USART_ISR_IDLE (1u << 4)
#define USART_ISR_RXFNE (1u << 5)
// Set once the last frame has left the shift register, which is later than TXFE; wait for this one
// before turning the transmitter off.
#define USART_ISR_TC (1u << 6)
#define USART_ISR_TXFNF (1u << 7)
#define USART_ISR_ABRE (1u << 14)
#define USART_ISR_ABRF (1u << 15)
#define USART_ISR_BUSY (1u << 16)
#define USART_ISR_TEACK (1u << 21)
#define USART_ISR_REACK (1u << 22)
#define USART_ISR_TXFE (1u << 23)
#define USART_ISR_RXFF (1u << 24)

// ICR
#define USART_ICR_PECF (1u << 0)
#define USART_ICR_FECF (1u << 1)
#define USART_ICR_NECF (1u << 2)
#define USART_ICR_ORECF (1u << 3)
#define USART_ICR_IDLECF (1u << 4)
#define USART_ICR_TCCF (1u << 6)

// PRESC: codes 0..11 divide by 1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256.
#define USART_PRESC_Msk 0xFu
