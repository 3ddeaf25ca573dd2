// OCTOSPI1 register block and the OCTOSPI I/O manager (OCTOSPIM).
//
// The front panel's bus uses OCTOSPI1 in indirect-write mode with data only
// (no instruction, address, alternate-byte or dummy phase) on two lines: IO0
// carries SDI and IO1 carries LE, CLK is DCLK. A byte goes out in four clocks,
// bits 7 and 6 in the first clock (bit 7 on IO1, bit 6 on IO0), then 5/4,
// 3/2, 1/0. The clock is the kernel clock divided by DCR2.PRESCALER + 1.
//
// Indirect write: with FMODE = 0 and EN set, bytes written to DR (or moved
// there by the GPDMA channel on request 40 when DMAEN is set) go out in
// order (octospi_dr_write_8 below for a byte). DLR = 0xFFFFFFFF is an undefined length: the transfer never ends by
// count, TCF is never set, and the firmware knows the data is gone from the
// DMA channel's idle flag. With a defined length, TCF is set once DLR + 1
// bytes have gone out.
#pragma once

#include "opal_hal/regs/reg.h"

struct OCTOSPI_TypeDef {
    OpalReg32 CR; // 0x000 control
    OpalReg32 RESERVED0;
    OpalReg32 DCR1; // 0x008 device configuration 1
    OpalReg32 DCR2; // 0x00C device configuration 2 (prescaler)
    OpalReg32 DCR3; // 0x010 device configuration 3
    OpalReg32 DCR4; // 0x014 device configuration 4 (refresh)
    OpalReg32 RESERVED1[2];
    OpalReg32 SR;  // 0x020 status, read only
    OpalReg32 FCR; // 0x024 flag clear, write only
    OpalReg32 RESERVED2[6];
    OpalReg32 DLR; // 0x040 data length (bytes - 1)
    OpalReg32 RESERVED3;
    OpalReg32 AR; // 0x048 address
    OpalReg32 RESERVED4;
    OpalReg32 DR; // 0x050 data
    OpalReg32 RESERVED5[11];
    OpalReg32 PSMKR; // 0x080 polling status mask
    OpalReg32 RESERVED6;
    OpalReg32 PSMAR; // 0x088 polling status match
    OpalReg32 RESERVED7;
    OpalReg32 PIR; // 0x090 polling interval
    OpalReg32 RESERVED8[27];
    OpalReg32 CCR; // 0x100 communication configuration
    OpalReg32 RESERVED9;
    OpalReg32 TCR; // 0x108 timing configuration (dummy cycles)
    OpalReg32 RESERVED10;
    OpalReg32 IR; // 0x110 instruction
    OpalReg32 RESERVED11[3];
    OpalReg32 ABR; // 0x120 alternate bytes
    OpalReg32 RESERVED12[3];
    OpalReg32 LPTR; // 0x130 low-power timeout
    OpalReg32 RESERVED13[3];
    OpalReg32 WPCCR; // 0x140 wrap communication configuration
    OpalReg32 RESERVED14;
    OpalReg32 WPTCR; // 0x148 wrap timing configuration
    OpalReg32 RESERVED15;
    OpalReg32 WPIR; // 0x150 wrap instruction
    OpalReg32 RESERVED16[3];
    OpalReg32 WPABR; // 0x160 wrap alternate bytes
    OpalReg32 RESERVED17[7];
    OpalReg32 WCCR; // 0x180 write communication configuration
    OpalReg32 RESERVED18;
    OpalReg32 WTCR; // 0x188 write timing configuration
    OpalReg32 RESERVED19;
    OpalReg32 WIR; // 0x190 write instruction
    OpalReg32 RESERVED20[3];
    OpalReg32 WABR; // 0x1A0 write alternate bytes
    OpalReg32 RESERVED21[23];
    OpalReg32 HLCR; // 0x200 HyperBus latency configuration
    OpalReg32 RESERVED22[127];
};
static_assert(sizeof(OCTOSPI_TypeDef) == 0x400, "the OCTOSPI block is 0x400 long");

struct OCTOSPIM_TypeDef {
    OpalReg32 CR;     // 0x00 control (multiplexed mode)
    OpalReg32 PCR[2]; // 0x04 port 1, 0x08 port 2 configuration
    OpalReg32 RESERVED[253];
};
static_assert(sizeof(OCTOSPIM_TypeDef) == 0x400, "the OCTOSPIM block is 0x400 long");

#define OCTOSPI1_BASE 0x420D1400u
#define OCTOSPIM_BASE 0x420C4000u
OPAL_REG_BLOCK(OCTOSPI_TypeDef, OCTOSPI1, OCTOSPI1_BASE);
OPAL_REG_BLOCK(OCTOSPIM_TypeDef, OCTOSPIM, OCTOSPIM_BASE);
#define OCTOSPI1 OPAL_REG_PTR(OCTOSPI_TypeDef, OCTOSPI1, OCTOSPI1_BASE)
#define OCTOSPIM OPAL_REG_PTR(OCTOSPIM_TypeDef, OCTOSPIM, OCTOSPIM_BASE)

// The GPDMA request line of OCTOSPI1 (CTR2.REQSEL).
#define OCTOSPI1_GPDMA_REQUEST 40u

// CR
#define OCTOSPI_CR_EN (1u << 0)
#define OCTOSPI_CR_ABORT (1u << 1)
#define OCTOSPI_CR_DMAEN (1u << 2)
#define OCTOSPI_CR_TCEN (1u << 3)
#define OCTOSPI_CR_DQM (1u << 6)
#define OCTOSPI_CR_FSEL (1u << 7)
#define OCTOSPI_CR_FTHRES_Pos 8u
#define OCTOSPI_CR_FTHRES_Msk (0x1Fu << OCTOSPI_CR_FTHRES_Pos) // threshold - 1 bytes
#define OCTOSPI_CR_TEIE (1u << 16)
#define OCTOSPI_CR_TCIE (1u << 17)
#define OCTOSPI_CR_FTIE (1u << 18)
#define OCTOSPI_CR_SMIE (1u << 19)
#define OCTOSPI_CR_TOIE (1u << 20)
#define OCTOSPI_CR_APMS (1u << 22)
#define OCTOSPI_CR_PMM (1u << 23)
#define OCTOSPI_CR_FMODE_Pos 28u
#define OCTOSPI_CR_FMODE_Msk (3u << OCTOSPI_CR_FMODE_Pos)
#define OCTOSPI_CR_FMODE_INDIRECT_WRITE (0u << OCTOSPI_CR_FMODE_Pos)
#define OCTOSPI_CR_FMODE_INDIRECT_READ (1u << OCTOSPI_CR_FMODE_Pos)
#define OCTOSPI_CR_FMODE_AUTO_POLLING (2u << OCTOSPI_CR_FMODE_Pos)
#define OCTOSPI_CR_FMODE_MEMORY_MAPPED (3u << OCTOSPI_CR_FMODE_Pos)

// DCR1
#define OCTOSPI_DCR1_CKMODE (1u << 0)
#define OCTOSPI_DCR1_FRCK (1u << 1)
#define OCTOSPI_DCR1_DLYBYP (1u << 3)
#define OCTOSPI_DCR1_CSHT_Pos 8u
#define OCTOSPI_DCR1_CSHT_Msk (7u << OCTOSPI_DCR1_CSHT_Pos)
#define OCTOSPI_DCR1_DEVSIZE_Pos 16u
#define OCTOSPI_DCR1_DEVSIZE_Msk (0x1Fu << OCTOSPI_DCR1_DEVSIZE_Pos)
#define OCTOSPI_DCR1_MTYP_Pos 24u
#define OCTOSPI_DCR1_MTYP_Msk (7u << OCTOSPI_DCR1_MTYP_Pos)

// DCR2
#define OCTOSPI_DCR2_PRESCALER_Pos 0u
#define OCTOSPI_DCR2_PRESCALER_Msk (0xFFu << OCTOSPI_DCR2_PRESCALER_Pos) // clock = kernel / (PRESCALER + 1)
#define OCTOSPI_DCR2_WRAPSIZE_Pos 16u
#define OCTOSPI_DCR2_WRAPSIZE_Msk (7u << OCTOSPI_DCR2_WRAPSIZE_Pos)

// SR
#define OCTOSPI_SR_TEF (1u << 0)
#define OCTOSPI_SR_TCF (1u << 1)
#define OCTOSPI_SR_FTF (1u << 2)
#define OCTOSPI_SR_SMF (1u << 3)
#define OCTOSPI_SR_TOF (1u << 4)
#define OCTOSPI_SR_BUSY (1u << 5)
#define OCTOSPI_SR_FLEVEL_Pos 8u
#define OCTOSPI_SR_FLEVEL_Msk (0x3Fu << OCTOSPI_SR_FLEVEL_Pos)

// FCR
#define OCTOSPI_FCR_CTEF (1u << 0)
#define OCTOSPI_FCR_CTCF (1u << 1)
#define OCTOSPI_FCR_CSMF (1u << 3)
#define OCTOSPI_FCR_CTOF (1u << 4)

// CCR and WCCR (the same layout). A MODE field: 0 no phase, 1 one line,
// 2 two lines, 3 four lines, 4 eight lines.
#define OCTOSPI_CCR_IMODE_Pos 0u
#define OCTOSPI_CCR_IMODE_Msk (7u << OCTOSPI_CCR_IMODE_Pos)
#define OCTOSPI_CCR_IDTR (1u << 3)
#define OCTOSPI_CCR_ISIZE_Pos 4u
#define OCTOSPI_CCR_ISIZE_Msk (3u << OCTOSPI_CCR_ISIZE_Pos)
#define OCTOSPI_CCR_ADMODE_Pos 8u
#define OCTOSPI_CCR_ADMODE_Msk (7u << OCTOSPI_CCR_ADMODE_Pos)
#define OCTOSPI_CCR_ADDTR (1u << 11)
#define OCTOSPI_CCR_ADSIZE_Pos 12u
#define OCTOSPI_CCR_ADSIZE_Msk (3u << OCTOSPI_CCR_ADSIZE_Pos)
#define OCTOSPI_CCR_ABMODE_Pos 16u
#define OCTOSPI_CCR_ABMODE_Msk (7u << OCTOSPI_CCR_ABMODE_Pos)
#define OCTOSPI_CCR_ABDTR (1u << 19)
#define OCTOSPI_CCR_ABSIZE_Pos 20u
#define OCTOSPI_CCR_ABSIZE_Msk (3u << OCTOSPI_CCR_ABSIZE_Pos)
#define OCTOSPI_CCR_DMODE_Pos 24u
#define OCTOSPI_CCR_DMODE_Msk (7u << OCTOSPI_CCR_DMODE_Pos)
#define OCTOSPI_CCR_DMODE_TWO_LINES (2u << OCTOSPI_CCR_DMODE_Pos)
#define OCTOSPI_CCR_DDTR (1u << 27)
#define OCTOSPI_CCR_DQSE (1u << 29)
#define OCTOSPI_CCR_SIOO (1u << 31)

// TCR and WTCR
#define OCTOSPI_TCR_DCYC_Pos 0u
#define OCTOSPI_TCR_DCYC_Msk (0x1Fu << OCTOSPI_TCR_DCYC_Pos)
#define OCTOSPI_TCR_DHQC (1u << 28)
#define OCTOSPI_TCR_SSHIFT (1u << 30)

// OCTOSPIM PCR (port n configuration)
#define OCTOSPIM_PCR_CLKEN (1u << 0)
#define OCTOSPIM_PCR_CLKSRC (1u << 1)
#define OCTOSPIM_PCR_DQSEN (1u << 4)
#define OCTOSPIM_PCR_DQSSRC (1u << 5)
#define OCTOSPIM_PCR_NCSEN (1u << 8)
#define OCTOSPIM_PCR_NCSSRC (1u << 9)
#define OCTOSPIM_PCR_IOLEN (1u << 16)
#define OCTOSPIM_PCR_IOLSRC_Pos 17u
#define OCTOSPIM_PCR_IOLSRC_Msk (3u << OCTOSPIM_PCR_IOLSRC_Pos)
#define OCTOSPIM_PCR_IOHEN (1u << 24)
#define OCTOSPIM_PCR_IOHSRC_Pos 25u
#define OCTOSPIM_PCR_IOHSRC_Msk (3u << OCTOSPIM_PCR_IOHSRC_Pos)

// One byte into the data register's FIFO. A wider access queues as many
// bytes as it is wide, so the device needs a byte store; the virtual
// device's register proxy takes each write to DR as one byte.
static inline void octospi_dr_write_8(OCTOSPI_TypeDef* octospi, uint8_t value) {
#if defined(BRAMBLE_SIM)
    octospi->DR = value;
#else
    *reinterpret_cast<volatile uint8_t*>(&octospi->DR) = value;
#endif
}
