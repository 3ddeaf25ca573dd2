// SPI register block (the FIFO-based SPI with transfer size and CSTART).
#pragma once

#include "opal_hal/regs/reg.h"

struct SPI_TypeDef {
    OpalReg32 CR1;    // 0x00 control 1
    OpalReg32 CR2;    // 0x04 control 2 (transfer size)
    OpalReg32 CFG1;   // 0x08 configuration 1
    OpalReg32 CFG2;   // 0x0C configuration 2
    OpalReg32 IER;    // 0x10 interrupt enable
    OpalReg32 SR;     // 0x14 status
    OpalReg32 IFCR;   // 0x18 interrupt flag clear, write only
    OpalReg32 AUTOCR; // 0x1C autonomous mode
    OpalReg32 TXDR;   // 0x20 transmit data
    OpalReg32 RESERVED0[3];
    OpalReg32 RXDR; // 0x30 received data
    OpalReg32 RESERVED1[3];
    OpalReg32 CRCPOLY; // 0x40 CRC polynomial
    OpalReg32 TXCRC;   // 0x44
    OpalReg32 RXCRC;   // 0x48
    OpalReg32 UDRDR;   // 0x4C underrun data
    OpalReg32 RESERVED2[236];
};
static_assert(sizeof(SPI_TypeDef) == 0x400, "SPI blocks are 0x400 apart");

#define SPI1_BASE 0x40013000u
#define SPI2_BASE 0x40003800u
OPAL_REG_BLOCK(SPI_TypeDef, SPI1, SPI1_BASE);
OPAL_REG_BLOCK(SPI_TypeDef, SPI2, SPI2_BASE);
// The GPDMA request line of SPI2's transmitter (CTR2.REQSEL).
#define SPI2_TX_GPDMA_REQUEST 9u
#define SPI1 OPAL_REG_PTR(SPI_TypeDef, SPI1, SPI1_BASE)
#define SPI2 OPAL_REG_PTR(SPI_TypeDef, SPI2, SPI2_BASE)

// CR1
#define SPI_CR1_SPE (1u << 0)
#define SPI_CR1_CSTART (1u << 9)
#define SPI_CR1_HDDIR (1u << 11)
#define SPI_CR1_SSI (1u << 12)
#define SPI_CR1_CRC33_17 (1u << 13)

// CFG1
#define SPI_CFG1_DSIZE_Pos 0u
#define SPI_CFG1_DSIZE_Msk (0x1Fu << SPI_CFG1_DSIZE_Pos)
#define SPI_CFG1_RXDMAEN (1u << 14)
#define SPI_CFG1_TXDMAEN (1u << 15)
#define SPI_CFG1_CRCSIZE_Pos 16u
#define SPI_CFG1_CRCSIZE_Msk (0x1Fu << SPI_CFG1_CRCSIZE_Pos)
#define SPI_CFG1_CRCEN (1u << 22)
#define SPI_CFG1_MBR_Pos 28u
#define SPI_CFG1_MBR_Msk (7u << SPI_CFG1_MBR_Pos)

// CFG2
#define SPI_CFG2_COMM_Pos 17u
#define SPI_CFG2_COMM_Msk (3u << SPI_CFG2_COMM_Pos)
#define SPI_CFG2_MASTER (1u << 22)
#define SPI_CFG2_LSBFRST (1u << 23)
#define SPI_CFG2_CPHA (1u << 24)
#define SPI_CFG2_CPOL (1u << 25)
#define SPI_CFG2_SSM (1u << 26)
#define SPI_CFG2_SSOE (1u << 29)

// SR
#define SPI_SR_RXP (1u << 0)
#define SPI_SR_TXP (1u << 1)
#define SPI_SR_EOT (1u << 3)
#define SPI_SR_OVR (1u << 6)
#define SPI_SR_MODF (1u << 9)
#define SPI_SR_TXC (1u << 12)

// IFCR
#define SPI_IFCR_EOTC (1u << 3)
#define SPI_IFCR_TXTFC (1u << 4)
#define SPI_IFCR_OVRC (1u << 6)

// One data frame of up to 8 bits into the transmit FIFO. The data register
// packs as many frames as the access is wide, so the device needs a byte
// store; the virtual device's register proxy takes each write as one frame.
static inline void spi_txdr_write_8(SPI_TypeDef* spi, uint8_t value) {
#if defined(BRAMBLE_SIM)
    spi->TXDR = value;
#else
    *reinterpret_cast<volatile uint8_t*>(&spi->TXDR) = value;
#endif
}
