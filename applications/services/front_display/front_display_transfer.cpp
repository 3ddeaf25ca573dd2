// The front panel's transfer and scan hardware.
//
// OCTOSPI1 in indirect-write mode on two lines (IO0 = SDI, IO1 = LE, CLK =
// DCLK at 20 MHz) is fed by a GPDMA channel with the encoded stream. TIM5
// paces the scan lines (18 us each, 24 a cycle) and pulses the 74HC595 latch;
// TIM8 sends a burst of 138 GCLK periods at every line start; SPI2 shifts one
// row-select byte a line from a self-linked GPDMA list triggered by TIM5.
//
// A frame starts at a fixed point of the scan cycle through a chain of
// interrupts: arming enables the row-select channel's transfer-complete
// interrupt; at the end of the next pass of the row table that handler arms
// TIM5's channel 1 compare interrupt; TIM5_IRQHandler then sends VSYNC (while
// the driver still wants one) and enables the frame channel. The frame
// channel's completion goes to the driver.
//
// Rule: set-up and release run on the front display service thread; the
// three handlers touch registers only (the row-select one runs above the
// kernel). Release gives back only the channels, clocks and pins that were
// taken, so stopping a panel that never started, or stopping it twice, is
// harmless.

#include "applications/services/front_display/front_display_i.h"

#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_bus.h"
#include "opal_hal/opal_hal_cortex.h"
#include "opal_hal/opal_hal_dma.h"
#include "opal_hal/opal_hal_gpio.h"
#include "opal_hal/opal_hal_interrupt.h"
#include "opal_hal/opal_hal_resources.h"
#include "opal_hal/regs/core_cm33.h"
#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/octospi.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/spi.h"
#include "opal_hal/regs/stm32u5_irqn.h"
#include "opal_hal/regs/tim.h"

#include <cstring>

namespace {

// --- constants -------------------------------------------------------------

// OCTOSPI1: standard memory type, device size field 31, clock mode 0; kernel
// clock / 8 = 20 MHz; data only, on two lines; undefined length.
constexpr uint32_t kOspiDcr1 = 0x021F0000u;
constexpr uint32_t kOspiPrescaler = 7;
constexpr uint32_t kOspiCcrDataTwoLines = 0x02000000u;
constexpr uint32_t kOspiUndefinedLength = 0xFFFFFFFFu;
constexpr uint32_t kOspimPortEnables = OCTOSPIM_PCR_CLKEN | OCTOSPIM_PCR_DQSEN;
constexpr uint8_t kVsyncByte = 0xA8; // LE high on the first three of four clocks

// GPDMA request lines (CTR2.REQSEL).
constexpr uint32_t kRequestOctospi1 = OCTOSPI1_GPDMA_REQUEST;
constexpr uint32_t kRequestSpi2Tx = SPI2_TX_GPDMA_REQUEST;
constexpr uint32_t kBurst64 = 63; // burst length field: beats - 1
// The frame channel's settings in CCR, written again after every reset.
constexpr uint32_t kFrameCcr = DMA_CCR_PRIO_HIGH | DMA_CCR_LAP;

// TIM5 at 10 MHz: 180 counts a line; channel 1 compare = frame start point,
// channel 2 = latch pulse (high for counts 176..179).
constexpr uint32_t kScanPrescaler = 15;
constexpr uint32_t kScanPeriod = 179;
constexpr uint32_t kFrameStartCount = 170;
constexpr uint32_t kLatchCount = 176;
constexpr uint32_t kScanNvicPriority = 0;

// TIM8 at 16 MHz: 8 MHz GCLK, 138 periods a burst.
constexpr uint32_t kGclkPrescaler = 9;
constexpr uint32_t kGclkPeriod = 1;
constexpr uint32_t kGclkRepetitions = 137;
constexpr uint32_t kGclkCompare = 1;

// SPI2: kernel clock = system clock (CCIPR1.SPI2SEL = 1), / 8 = 20 MHz.
constexpr uint32_t kRccCcipr1Spi2SelPos = 16;
constexpr uint32_t kRccCcipr1Spi2SelMsk = 3u << kRccCcipr1Spi2SelPos;
constexpr uint32_t kRccCcipr1Spi2SelSysclk = 1u << kRccCcipr1Spi2SelPos;
constexpr uint32_t kSpiMbrDiv8 = 2u << SPI_CFG1_MBR_Pos;
constexpr uint32_t kSpiDsize8 = 7u << SPI_CFG1_DSIZE_Pos;
constexpr uint32_t kSpiCommTransmitOnly = 1u << SPI_CFG2_COMM_Pos;
constexpr GpioAltFn kAltFnSpi2MosiPc1 = static_cast<GpioAltFn>(3); // SPI2 MOSI is AF3 on PC1

// Row-select bytes: the blank pattern, and the active byte of each scan line.
constexpr size_t kScanLines = 24;
constexpr uint8_t kScanBlank = 0x20;
// clang-format off
constexpr uint8_t display_scan_table[kScanLines] = {
    0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01,
};
// clang-format on

// A register message is 40 bytes, 8 us on the bus; anything near this bound
// means the transfer hardware is stuck.
constexpr uint32_t kWriteTimeoutUs = 10000;

// --- types -----------------------------------------------------------------

// One linked-list item of a channel with linear addressing, in the order the
// channel loads it.
struct alignas(4) DmaLinkNode {
    uint32_t ctr1, ctr2, cbr1, csar, cdar, cllr;
};
constexpr uint32_t kLinkLoadsAll =
    DMA_CLLR_UT1 | DMA_CLLR_UT2 | DMA_CLLR_UB1 | DMA_CLLR_USA | DMA_CLLR_UDA | DMA_CLLR_ULL;

// Zeroed at scan initialisation. The row-select DMA reads scan_order_table
// and dma_link_node for as long as it runs.
struct FrontDisplayScan {
    DmaLinkNode dma_link_node;
    uint32_t dma_channel;
    uint8_t scan_order_table[kScanLines];
};

// What is taken at the moment, so release gives back exactly that.
struct Taken {
    bool ospi_clocks;
    bool ospi_pins;
    bool frame_channel;
    bool scan_timer;
    bool gclk_timer;
    bool row_spi;
    bool scan_channel;
};

FrontDisplayScan scan;
uint32_t frame_channel;
Taken taken;

// --- internal helpers --------------------------------------------------------

DMA_Channel_TypeDef& frame_dma() { return GPDMA1->CH[frame_channel]; }
DMA_Channel_TypeDef& scan_dma() { return GPDMA1->CH[scan.dma_channel]; }

void pin_alt(const GpioPin* pin, GpioAltFn fn) {
    opal_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, fn);
}
void pin_input(const GpioPin* pin) { opal_hal_gpio_init(pin, GpioModeInput, GpioPullNo, GpioSpeedLow); }

// Stops a channel where it is and clears its state (the suspend first, as a
// running channel must not be reset).
void dma_suspend_and_reset(DMA_Channel_TypeDef& ch) {
    ch.CCR |= DMA_CCR_SUSP;
    ch.CCR |= DMA_CCR_RESET;
}

void octospi_init(void) {
    opal_hal_bus_enable(OpalHalBusOCTOSPI1);
    opal_hal_bus_enable(OpalHalBusOCTOSPIM);
    taken.ospi_clocks = true;
    OCTOSPI1->DCR1 = kOspiDcr1;
    OCTOSPI1->DCR2 = kOspiPrescaler;
    OCTOSPI1->DCR3 = 0;
    OCTOSPI1->DCR4 = 0;
    OCTOSPI1->DLR = kOspiUndefinedLength;
    OCTOSPI1->CCR = kOspiCcrDataTwoLines;
    OCTOSPI1->WCCR = kOspiCcrDataTwoLines;
    OCTOSPI1->TCR = 0;
    OCTOSPI1->ABR = 0;
    OCTOSPI1->CR = OCTOSPI_CR_DMAEN | OCTOSPI_CR_FMODE_INDIRECT_WRITE;
    OCTOSPI1->CR |= OCTOSPI_CR_EN;
    OCTOSPIM->PCR[0] |= kOspimPortEnables;
    pin_alt(&gpio_front_display_dclk_ospi_clk, GpioAltFn10OCTOSPI1);
    pin_alt(&gpio_front_display_sdi_ospi_d0, GpioAltFn10OCTOSPI1);
    pin_alt(&gpio_front_display_le_ospi_d1, GpioAltFn10OCTOSPI1);
    taken.ospi_pins = true;
}

void octospi_dma_tc_irq(void*) {
    DMA_Channel_TypeDef& ch = frame_dma();
    if (!(ch.CCR & DMA_CCR_TCIE) || !(ch.CSR & DMA_CSR_TCF)) return;
    ch.CCR &= ~DMA_CCR_TCIE; // the flag is cleared by the next send
    front_display_driver_transfer_complete();
}

void octospi_dma_init(void) {
    opal_check(opal_hal_dma_allocate_gpdma_channel(&frame_channel), "front display: no DMA channel");
    taken.frame_channel = true;
    DMA_Channel_TypeDef& ch = frame_dma();
    ch.CTR1 = DMA_CTR1_SINC | (kBurst64 << DMA_CTR1_SBL_1_Pos) | DMA_CTR1_SAP | (kBurst64 << DMA_CTR1_DBL_1_Pos);
    ch.CTR2 = kRequestOctospi1 | DMA_CTR2_DREQ | DMA_CTR2_BREQ | DMA_CTR2_TCEM_BLOCK;
    ch.CDAR = opal_dma_address(&OCTOSPI1->DR);
    ch.CLLR = 0;
    ch.CCR = kFrameCcr;
    dma_suspend_and_reset(ch);
    opal_hal_interrupt_set_isr_ex(opal_hal_dma_get_gpdma_interrupt_id(frame_channel), OpalHalInterruptPriorityHighest,
        octospi_dma_tc_irq, nullptr);
}

void octospi_send_buf_prepare(const uint8_t* buf, size_t length) {
    DMA_Channel_TypeDef& ch = frame_dma();
    dma_suspend_and_reset(ch);
    ch.CCR = kFrameCcr;
    ch.CSAR = opal_dma_address(buf);
    ch.CDAR = opal_dma_address(&OCTOSPI1->DR);
    ch.CBR1 = static_cast<uint32_t>(length) & DMA_CBR1_BNDT_Msk;
}

// Waits for the channel to go idle, at most kWriteTimeoutUs.
bool octospi_wait_end(void) {
    DMA_Channel_TypeDef& ch = frame_dma();
    const OpalHalCortexTimer deadline = opal_hal_cortex_timer_get(kWriteTimeoutUs);
    while (!(ch.CSR & DMA_CSR_IDLEF)) {
        if (opal_hal_cortex_timer_is_expired(deadline)) return false;
    }
    ch.CFCR = DMA_CFCR_TCF;
    return true;
}

void octospi_release(void) {
    if (taken.frame_channel) {
        dma_suspend_and_reset(frame_dma());
        opal_hal_dma_free_gpdma_channel(frame_channel);
        taken.frame_channel = false;
    }
    if (taken.ospi_clocks) {
        opal_hal_bus_reset(OpalHalBusOCTOSPI1);
        opal_hal_bus_disable(OpalHalBusOCTOSPI1);
        opal_hal_bus_reset(OpalHalBusOCTOSPIM);
        opal_hal_bus_disable(OpalHalBusOCTOSPIM);
        taken.ospi_clocks = false;
    }
    if (taken.ospi_pins) {
        pin_input(&gpio_front_display_dclk_ospi_clk);
        pin_input(&gpio_front_display_sdi_ospi_d0);
        pin_input(&gpio_front_display_le_ospi_d1);
        taken.ospi_pins = false;
    }
}

void scan_tim_init(void) {
    opal_hal_bus_enable(OpalHalBusTIM5);
    taken.scan_timer = true;
    TIM5->CR1 = 0; // edge-aligned, up, no clock division
    TIM5->PSC = kScanPrescaler;
    TIM5->ARR = kScanPeriod;
    TIM5->RCR = 0;
    TIM5->EGR = TIM_EGR_UG;
    TIM5->CR1 |= TIM_CR1_ARPE;
    TIM5->CR2 = (TIM5->CR2 & ~TIM_CR2_MMS_Msk) | TIM_CR2_MMS_UPDATE;
    TIM5->CCMR1 = TIM_OCM_TOGGLE | (TIM_OCM_PWM1 << 8);
    TIM5->CCR1 = kFrameStartCount;
    TIM5->CCR2 = kLatchCount;
    TIM5->CCER = TIM_CCER_CCP(1) | TIM_CCER_CCP(2);
    TIM5->BDTR |= TIM_BDTR_MOE;
    TIM5->CCER |= TIM_CCER_CCE(1) | TIM_CCER_CCE(2);
    TIM5->SR = ~TIM_SR_CC1IF;
    NVIC_SetPriority(TIM5_IRQn, kScanNvicPriority);
    NVIC_EnableIRQ(TIM5_IRQn);
    pin_alt(&gpio_front_display_scan_latch, GpioAltFn2TIM5);
}

void gclk_tim_init(void) {
    opal_hal_bus_enable(OpalHalBusTIM8);
    taken.gclk_timer = true;
    TIM8->CR1 = 0;
    TIM8->PSC = kGclkPrescaler;
    TIM8->ARR = kGclkPeriod;
    TIM8->RCR = kGclkRepetitions;
    TIM8->EGR = TIM_EGR_UG;
    TIM8->CR1 |= TIM_CR1_OPM | TIM_CR1_ARPE;
    TIM8->SMCR = TIM_SMCR_TS_ITR4 | TIM_SMCR_SMS_TRIGGER;
    TIM8->CCMR2 = (TIM_OCM_PWM1 << 8) | TIM_CCMR2_OC4PE;
    TIM8->CCR4 = kGclkCompare;
    TIM8->CCER = TIM_CCER_CCNE(4) | TIM_CCER_CCNP(4);
    TIM8->BDTR |= TIM_BDTR_MOE;
    pin_alt(&gpio_front_display_gclk, GpioAltFn3TIM8);
}

void spi_595_init(void) {
    opal_hal_bus_enable(OpalHalBusSPI2);
    taken.row_spi = true;
    OPAL_CRITICAL_ENTER();
    RCC->CCIPR1 = (RCC->CCIPR1 & ~kRccCcipr1Spi2SelMsk) | kRccCcipr1Spi2SelSysclk;
    OPAL_CRITICAL_EXIT();
    SPI2->CR1 &= ~SPI_CR1_SPE;
    SPI2->CFG1 = kSpiMbrDiv8 | kSpiDsize8 | SPI_CFG1_TXDMAEN; // CRC off
    SPI2->CR1 |= SPI_CR1_SSI;
    SPI2->CFG2 = kSpiCommTransmitOnly | SPI_CFG2_MASTER | SPI_CFG2_SSM; // mode 0, MSB first
    SPI2->CR1 |= SPI_CR1_SPE;
    SPI2->CR1 |= SPI_CR1_CSTART;
    pin_alt(&gpio_front_display_scan_clk, GpioAltFn5SPI2);
    pin_alt(&gpio_front_display_scan_sdi, kAltFnSpi2MosiPc1);
    spi_txdr_write_8(SPI2, kScanBlank);
}

// End of a pass of the row table: arm the frame start at the next compare.
void spi_dma_irq(void*) {
    DMA_Channel_TypeDef& ch = scan_dma();
    if (!(ch.CCR & DMA_CCR_TCIE) || !(ch.CSR & DMA_CSR_TCF)) return;
    ch.CFCR = DMA_CFCR_TCF;
    ch.CCR &= ~DMA_CCR_TCIE;
    TIM5->SR = ~TIM_SR_CC1IF;
    TIM5->DIER |= TIM_DIER_CC1IE;
}

void spi_dma_init(void) {
    opal_check(opal_hal_dma_allocate_gpdma_channel(&scan.dma_channel), "front display: no DMA channel");
    taken.scan_channel = true;
    DmaLinkNode& node = scan.dma_link_node;
    const uint32_t node_address = opal_dma_address(&node);
    node.ctr1 = DMA_CTR1_SINC; // bytes, bursts of one
    node.ctr2 = kRequestSpi2Tx | DMA_CTR2_DREQ | DMA_CTR2_TRIGM_BURST |
                (TIM5_TRGO_GPDMA_TRIGGER << DMA_CTR2_TRIGSEL_Pos) | DMA_CTR2_TRIGPOL_RISING | DMA_CTR2_TCEM_BLOCK;
    node.cbr1 = kScanLines;
    node.csar = opal_dma_address(scan.scan_order_table);
    node.cdar = opal_dma_address(&SPI2->TXDR);
    node.cllr = (node_address & DMA_CLLR_LA_Msk) | kLinkLoadsAll; // itself: the table over and over
    DMA_Channel_TypeDef& ch = scan_dma();
    ch.CCR = DMA_CCR_PRIO_HIGH;
    ch.CBR1 = 0;
    ch.CLBAR = node_address & DMA_CLBAR_LBA_Msk;
    ch.CLLR = node.cllr;
    opal_hal_interrupt_set_isr_ex(
        opal_hal_dma_get_gpdma_interrupt_id(scan.dma_channel), OpalHalInterruptPriorityKamiSama, spi_dma_irq, nullptr);
    ch.CCR |= DMA_CCR_EN;
}

// Data synchronisation: the next end of a row-table pass starts the frame.
void front_display_scan_data_sync_enable(void) {
    DMA_Channel_TypeDef& ch = scan_dma();
    ch.CFCR = DMA_CFCR_TCF;
    ch.CCR |= DMA_CCR_TCIE;
}

void front_display_scan_output_enable(bool on) {
    if (on) {
        std::memcpy(scan.scan_order_table, display_scan_table, kScanLines);
    } else {
        std::memset(scan.scan_order_table, kScanBlank, kScanLines);
    }
}

// --- the driver's engine operations -----------------------------------------

const FrontDisplayTransferOps kOps = {
    [](void*) {
        octospi_init();
        octospi_dma_init();
    },
    [](void*) { octospi_release(); },
    [](void*, const uint8_t* buf, size_t length) {
        octospi_send_buf_prepare(buf, length);
        frame_dma().CCR |= DMA_CCR_EN;
        return octospi_wait_end();
    },
    // front_display_driver_send_buffer: armed now, enabled from TIM5_IRQHandler.
    // The interrupt is enabled only once the channel is reset, so a block
    // still finishing from before cannot report itself as this frame.
    [](void*, const uint8_t* buf, size_t length) {
        octospi_send_buf_prepare(buf, length);
        DMA_Channel_TypeDef& ch = frame_dma();
        ch.CFCR = DMA_CFCR_TCF;
        ch.CCR |= DMA_CCR_TCIE;
        front_display_scan_data_sync_enable();
    },
    [](void*) { octospi_dr_write_8(OCTOSPI1, kVsyncByte); },
    [](void*, bool on) { front_display_scan_output_enable(on); },
    [](void*, uint32_t ms) { opal_delay_ms(ms); },
};

} // namespace

// Frame start point of the scan cycle (fixed vector).
extern "C" void TIM5_IRQHandler(void) {
    if (!(TIM5->DIER & TIM_DIER_CC1IE) || !(TIM5->SR & TIM_SR_CC1IF)) return;
    front_display_driver_frame_start(); // VSYNC while the driver wants one
    frame_dma().CCR |= DMA_CCR_EN;      // front_display_driver_send_buf_start
    TIM5->DIER &= ~TIM_DIER_CC1IE;      // the flag is cleared at the next arming
}

const FrontDisplayTransferOps* front_display_transfer_ops(void** ctx) {
    *ctx = nullptr;
    return &kOps;
}

void front_display_scan_init(void) {
    std::memset(&scan, 0, sizeof scan);
    front_display_scan_output_enable(false);
    scan_tim_init();
    gclk_tim_init();
    spi_595_init();
    spi_dma_init();
}

void front_display_scan_start(void) { TIM5->CR1 |= TIM_CR1_CEN; }

void front_display_scan_deinit(void) {
    if (taken.scan_channel) {
        DMA_Channel_TypeDef& ch = scan_dma();
        dma_suspend_and_reset(ch);
        ch.CLLR = 0;
        ch.CLBAR = 0;
        opal_hal_dma_free_gpdma_channel(scan.dma_channel);
        taken.scan_channel = false;
    }
    if (taken.row_spi) {
        opal_hal_bus_reset(OpalHalBusSPI2);
        opal_hal_bus_disable(OpalHalBusSPI2);
        pin_input(&gpio_front_display_scan_clk);
        pin_input(&gpio_front_display_scan_sdi);
        taken.row_spi = false;
    }
    if (taken.gclk_timer) {
        opal_hal_bus_reset(OpalHalBusTIM8);
        opal_hal_bus_disable(OpalHalBusTIM8);
        pin_input(&gpio_front_display_gclk);
        taken.gclk_timer = false;
    }
    if (taken.scan_timer) {
        opal_hal_bus_reset(OpalHalBusTIM5);
        opal_hal_bus_disable(OpalHalBusTIM5);
        pin_input(&gpio_front_display_scan_latch);
        NVIC_DisableIRQ(TIM5_IRQn);
        __DSB();
        __ISB();
        taken.scan_timer = false;
    }
}
