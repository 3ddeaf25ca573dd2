// Front panel hardware test fixture.

#include "tests/front_panel_hw/front_hw_fixture.h"

#include <algorithm>
#include <cstring>

#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/octospi.h"
#include "opal_hal/regs/spi.h"
#include "opal_hal/regs/tim.h"

// Programs OCTOSPI1, two GPDMA channels, two timers and SPI2 by register writes, and packs
// register messages and pictures into the bytes they send. Data uses the frame channel:
// front_hw_bus_init sets it up, then each message is encoded, prepared, enabled and waited for.
// The rows run apart from this: after front_hw_scan_init and front_hw_scan_start, TIM5's update
// paces both the TIM8 burst and the row byte without further CPU work. Both encoders rely on
// put_word for the layout of data and latch bits.
const uint8_t kActiveRows[24] = {0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06, 0x16, 0x0E,
    0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01};
const uint8_t kBlankRows[24] = {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};

namespace {

struct alignas(4) RowNode {
    uint32_t ctr1, ctr2, cbr1, csar, cdar, cllr;
};
RowNode g_node;

constexpr uint32_t kLinkAll = DMA_CLLR_UT1 | DMA_CLLR_UT2 | DMA_CLLR_UB1 | DMA_CLLR_USA | DMA_CLLR_UDA | DMA_CLLR_ULL;

// Nibble bits 3..0 onto the SDI positions 6, 4, 2, 0.
constexpr uint8_t kInterleave[16] = {
    0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15, 0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

// Spreads 16 data bits over the even bits of four bytes, most significant first, and sets the odd
// bits, the LE line, for the last le_clocks of the 16 clocks. 0x1730 with 4 clocks becomes 01 15
// 05 AA. le_clocks must stay within 0 to 16, as a shift past bit 31 is undefined.
void put_word(uint8_t* out, uint16_t data, int le_clocks) {
    uint32_t v = 0;
    for (int n = 0; n < 4; n++) v = (v << 8) | kInterleave[(data >> (12 - 4 * n)) & 0xF];
    for (int k = 0; k < le_clocks; k++) v |= 1u << (2 * k + 1);
    for (int n = 0; n < 4; n++) out[n] = uint8_t(v >> (24 - 8 * n));
}

} // namespace

void front_hw_bus_init() {
    OCTOSPI1->DCR1 = 0x021F0000u;
    OCTOSPI1->DCR2 = 7;
    OCTOSPI1->DCR3 = 0;
    OCTOSPI1->DCR4 = 0;
    // An all-ones length leaves the transfer open-ended, so 40-byte and 13824-byte messages can
    // follow each other without DLR being written again.
    OCTOSPI1->DLR = 0xFFFFFFFFu;
    OCTOSPI1->CCR = OCTOSPI_CCR_DMODE_TWO_LINES;
    OCTOSPI1->WCCR = OCTOSPI_CCR_DMODE_TWO_LINES;
    OCTOSPI1->TCR = 0;
    OCTOSPI1->ABR = 0;
    OCTOSPI1->CR = OCTOSPI_CR_DMAEN;
    OCTOSPI1->CR = OCTOSPI1->CR | OCTOSPI_CR_EN;
    OCTOSPIM->PCR[0] = OCTOSPIM->PCR[0] | OCTOSPIM_PCR_CLKEN | OCTOSPIM_PCR_DQSEN;

    DMA_Channel_TypeDef& ch = GPDMA1->CH[kFrameChannel];
    ch.CTR1 = DMA_CTR1_SINC | (63u << DMA_CTR1_SBL_1_Pos) | (63u << DMA_CTR1_DBL_1_Pos);
    ch.CTR2 = OCTOSPI1_GPDMA_REQUEST | DMA_CTR2_DREQ | DMA_CTR2_BREQ;
    ch.CCR = DMA_CCR_PRIO_HIGH | DMA_CCR_LAP;
    ch.CCR = ch.CCR | DMA_CCR_SUSP;
    ch.CCR = DMA_CCR_RESET;
}

void front_hw_prepare(const uint8_t* buffer, size_t length) {
    DMA_Channel_TypeDef& ch = GPDMA1->CH[kFrameChannel];
    // Suspend comes before reset, since a channel must not be reset in the middle of a transfer.
    // CTR1 and CTR2 stay as front_hw_bus_init set them, so that must have run. The length has to
    // fit the BNDT field, because the mask drops higher bits.
    ch.CCR = ch.CCR | DMA_CCR_SUSP;
    ch.CCR = ch.CCR | DMA_CCR_RESET;
    ch.CSAR = opal_dma_address(buffer);
    ch.CDAR = opal_dma_address(&OCTOSPI1->DR);
    ch.CBR1 = uint32_t(length) & DMA_CBR1_BNDT_Msk;
}

void front_hw_enable_frame_channel(bool interrupt) {
    DMA_Channel_TypeDef& ch = GPDMA1->CH[kFrameChannel];
    // Clears a completion flag left by the previous block, so that TCF belongs to this one.
    // Passing false adds no TCIE but does not remove one set earlier.
    ch.CFCR = DMA_CFCR_TCF;
    ch.CCR = ch.CCR | (interrupt ? DMA_CCR_TCIE : 0u) | DMA_CCR_EN;
}

void front_hw_wait_end() {
    DMA_Channel_TypeDef& ch = GPDMA1->CH[kFrameChannel];
    while (!(ch.CSR & DMA_CSR_IDLEF)) {}
    ch.CFCR = DMA_CFCR_TCF;
}

void front_hw_scan_init(const uint8_t* table) {
    // TIM5: 10 MHz count, 180 counts a line, trigger output = update.
    TIM5->CR1 = 0;
    TIM5->PSC = 15;
    TIM5->ARR = 179;
    TIM5->RCR = 0;
    TIM5->EGR = TIM_EGR_UG;
    TIM5->CR1 = TIM_CR1_ARPE;
    TIM5->CR2 = TIM_CR2_MMS_UPDATE;
    TIM5->CCMR1 = TIM_OCM_TOGGLE | (TIM_OCM_PWM1 << 8);
    TIM5->CCR1 = 170;
    TIM5->CCR2 = 176;
    TIM5->CCER = TIM_CCER_CCE(1) | TIM_CCER_CCP(1) | TIM_CCER_CCE(2) | TIM_CCER_CCP(2);
    TIM5->SR = ~TIM_SR_CC1IF;

    // TIM8: 16 MHz count, period 2, 138 periods per trigger from TIM5.
    TIM8->PSC = 9;
    TIM8->ARR = 1;
    // 138 periods of 2 counts at 16 MHz last 17.25 us, so the one-pulse burst is over before the
    // next trigger, 18 us after the last.
    TIM8->RCR = 137;
    TIM8->EGR = TIM_EGR_UG;
    TIM8->CR1 = TIM_CR1_OPM | TIM_CR1_ARPE;
    TIM8->SMCR = TIM_SMCR_SMS_TRIGGER | TIM_SMCR_TS_ITR4;
    TIM8->CCMR2 = (TIM_OCM_PWM1 << 8) | TIM_CCMR2_OC4PE;
    TIM8->CCR4 = 1;
    TIM8->CCER = TIM_CCER_CCNE(4) | TIM_CCER_CCNP(4);
    TIM8->BDTR = TIM_BDTR_MOE;

    // SPI2: 20 MHz master, transmit only, TX DMA.
    SPI2->CR1 = 0;
    SPI2->CFG1 = (2u << SPI_CFG1_MBR_Pos) | (7u << SPI_CFG1_DSIZE_Pos) | SPI_CFG1_TXDMAEN;
    SPI2->CFG2 = SPI_CFG2_MASTER | SPI_CFG2_SSM | (1u << SPI_CFG2_COMM_Pos);
    SPI2->CR1 = SPI_CR1_SSI;
    SPI2->CR1 = SPI_CR1_SSI | SPI_CR1_SPE;
    SPI2->CR1 = SPI_CR1_SSI | SPI_CR1_SPE | SPI_CR1_CSTART;
    // A blank row byte, the value kBlankRows holds, goes out before the DMA supplies a table
    // entry.
    spi_txdr_write_8(SPI2, 0x20);

    // Row DMA: one self-linked node, a byte per TIM5 update.
    g_node.ctr1 = DMA_CTR1_SINC;
    g_node.ctr2 = SPI2_TX_GPDMA_REQUEST | DMA_CTR2_DREQ | DMA_CTR2_TRIGM_BURST |
                  (TIM5_TRGO_GPDMA_TRIGGER << DMA_CTR2_TRIGSEL_Pos) | DMA_CTR2_TRIGPOL_RISING | DMA_CTR2_TCEM_BLOCK;
    g_node.cbr1 = 24;
    g_node.csar = opal_dma_address(table);
    g_node.cdar = opal_dma_address(&SPI2->TXDR);
    // The link names the node itself with every update bit set, so after 24 bytes the count and
    // source address are reloaded and the table starts over. Node and table are read during the
    // whole scan, so both must outlive it.
    g_node.cllr = (opal_dma_address(&g_node) & DMA_CLLR_LA_Msk) | kLinkAll;
    DMA_Channel_TypeDef& ch = GPDMA1->CH[kRowChannel];
    ch.CCR = DMA_CCR_RESET;
    ch.CLBAR = opal_dma_address(&g_node) & DMA_CLBAR_LBA_Msk;
    ch.CLLR = g_node.cllr;
    ch.CCR = DMA_CCR_PRIO_HIGH | DMA_CCR_EN;
}

void front_hw_scan_start() { TIM5->CR1 = TIM5->CR1 | TIM_CR1_CEN; }

void front_hw_scan_stop() {
    DMA_Channel_TypeDef& ch = GPDMA1->CH[kRowChannel];
    ch.CCR = ch.CCR | DMA_CCR_SUSP;
    ch.CCR = DMA_CCR_RESET;
    SPI2->CR1 = 0;
    TIM8->CR1 = 0;
    TIM8->SMCR = 0;
    TIM5->CR1 = 0;
}

void front_hw_encode_register(uint8_t* out, int command, uint16_t val0, uint16_t val1, uint16_t val2) {
    memset(out, 0, 40);
    put_word(out, 0, 14);
    const uint16_t words[3] = {val2, val1, val0};
    for (int chip = 0; chip < 3; chip++) {
        for (int w = 0; w < 3; w++) {
            int le = 0;
            if (chip == 2) {
                // The last c clocks of the group's 48 carry LE.
                const int from_end = (2 - w) * 16;
                // A command of 6 gives -26, -10 and 6 for the three words, clamped to 0, 0 and 6.
                // A command above 16 would spill into the word before: 20 gives 0, 4 and 16.
                le = std::max(0, std::min(16, command - from_end));
            }
            put_word(out + 4 + (chip * 3 + w) * 4, words[w], le);
        }
    }
}

void front_hw_write_registers() {
    static uint8_t message[40];
    const struct {
        int command;
        uint16_t val0, val1, val2;
    } steps[] = {{4, 0x1730, 0x1730, 0x1730}, {6, 0x7FFF, 0x73FF, 0x5FFF}, {8, 0x41F7, 0x41F7, 0x41F7},
        {10, 0x4001, 0x4001, 0x4001}, {12, 0, 0, 0}};
    // All steps share one static buffer, so the wait has to finish before the next message is
    // encoded over it.
    for (const auto& s : steps) {
        front_hw_encode_register(message, s.command, s.val0, s.val1, s.val2);
        front_hw_prepare(message, sizeof message);
        front_hw_enable_frame_channel(false);
        front_hw_wait_end();
    }
}

void front_hw_encode_frame(uint8_t* out, const uint8_t* rgb) {
    // 384 groups of 36 bytes: each group is one chip channel (row) of one
    // scan line (column c) for the three chips, farthest chip first; words
    // blue, green, red; DataLatch on the group's last clock.
    size_t pos = 0;
    for (int c = 0; c < 24; c++) {
        for (int q = 0; q < 16; q++) {
            // Channels 0 to 7 carry rows 15 down to 8, and channels 8 to 15 carry rows 0 to 7.
            const int y = q >= 8 ? q - 8 : 15 - q;
            for (int r = 0; r < 3; r++) {
                const int x = c + (2 - r) * 24;
                const uint8_t* px = rgb + (size_t(y) * 72 + x) * 3;
                const uint8_t bgr[3] = {px[2], px[1], px[0]};
                for (int w = 0; w < 3; w++) put_word(out + pos + 4 * w, bgr[w] ? 0xFFFF : 0, 0);
                pos += 12;
            }
            out[pos - 1] |= 0x02;
        }
    }
}
