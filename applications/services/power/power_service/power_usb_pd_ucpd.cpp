// The USB PD sink's hardware: UCPD1 with its two GPDMA1 channels, the CC
// pins PA15/PB15 and the dead-battery pull-downs.
//
// Rule: the interrupt (priority Highest) only posts to the sink's queue,
// without waiting, and sends GoodCRC replies; everything else runs on the
// power service's thread. `tx_idle_sem` is taken by whoever starts a
// transmission (the thread waits for it, a GoodCRC reply does not) and given
// back by the interrupt when the transmitter is idle again: message sent,
// discarded or aborted, hard reset sent or discarded.
#include <string.h>

#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/message_queue.h"
#include "lib/opal/core/semaphore.h"
#include "opal_hal/opal_hal_bus.h"
#include "opal_hal/opal_hal_dma.h"
#include "opal_hal/opal_hal_gpio.h"
#include "opal_hal/opal_hal_interrupt.h"
#include "opal_hal/opal_hal_resources.h"
#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/pwr.h"
#include "opal_hal/regs/ucpd.h"
#include "power_usb_pd.h"

namespace {

constexpr const char* kTag = "UsbPD";

// CFG1 timing: the 16 MHz kernel clock divided by 2, a half-bit clock of
// 8 MHz / 14 (about 286 kbit/s), a transition window of 9 and an
// inter-frame gap of 14 half-bit clocks.
constexpr uint32_t kCfg1Timing = UCPD_CFG1_PSC_UCPDCLK_DIV2 | (9u << UCPD_CFG1_TRANSWIN_Pos) |
                                 (14u << UCPD_CFG1_IFRGAP_Pos) | (13u << UCPD_CFG1_HBITCLKDIV_Pos);
constexpr uint32_t kAnalogSubMode = 1u << UCPD_CR_ANASUBMODE_Pos;
constexpr uint32_t kTypeCEvents = UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2;
// Reception interrupts, on while a source is attached.
constexpr uint32_t kRxInterrupts = UCPD_IMR_RXORDDETIE | UCPD_IMR_RXMSGENDIE;
// The transmitter's way back to idle, on from start-up: a transmission
// started while attached still ends if the source goes away meanwhile.
constexpr uint32_t kTxIdleInterrupts =
    UCPD_IMR_TXMSGSENTIE | UCPD_IMR_TXMSGDISCIE | UCPD_IMR_TXMSGABTIE | UCPD_IMR_HRSTSENTIE | UCPD_IMR_HRSTDISCIE;
constexpr uint32_t kTxIdleFlags =
    UCPD_SR_TXMSGSENT | UCPD_SR_TXMSGDISC | UCPD_SR_TXMSGABT | UCPD_SR_HRSTSENT | UCPD_SR_HRSTDISC;
// The first Type-C event follows the detectors' enable within microseconds;
// a port that shows none is reported and left to the CC poll.
constexpr uint32_t kFirstTypeCEventMs = 20;
// A channel stops within a burst once suspended.
constexpr uint32_t kDmaSuspendPolls = 1000;
constexpr uint32_t kDmaAllFlags =
    DMA_CSR_TCF | DMA_CSR_HTF | DMA_CSR_DTEF | DMA_CSR_ULEF | DMA_CSR_USEF | DMA_CSR_SUSPF | DMA_CSR_TOF;

// Invariants: `rx_msg.rx.data` is the reception channel's target whenever
// that channel is enabled; `tx_buf` and `goodcrc` are not changed while the
// transmission channel reads them (the one holding `tx_idle_sem` owns the
// transmitter).
struct Ucpd {
    OpalMessageQueue* queue; // the sink's queue
    PdSink* sink;            // for the GoodCRC rule and the revision it learns
    OpalSemaphore* tx_idle_sem;
    uint32_t rx_dma_ch;
    uint32_t tx_dma_ch;
    uint8_t cc_irq_last;    // CC1 level x 4 + CC2 level last reported
    uint8_t rx_irq_ord_set; // ordered set of the packet being received
    PdMessage rx_msg;       // the receive buffer
    uint8_t tx_buf[kPdPacketMax];
    uint8_t goodcrc[kPdHeaderSize];
};
Ucpd g_ucpd;

DMA_Channel_TypeDef& dma(uint32_t channel) { return GPDMA1->CH[channel]; }

// Suspends the channel if it runs, then resets it.
void dma_stop(uint32_t channel) {
    DMA_Channel_TypeDef& ch = dma(channel);
    if (ch.CCR & DMA_CCR_EN) {
        ch.CCR = ch.CCR | DMA_CCR_SUSP;
        for (uint32_t i = 0; i < kDmaSuspendPolls && !(ch.CSR & (DMA_CSR_SUSPF | DMA_CSR_IDLEF)); i++) {}
    }
    ch.CCR = DMA_CCR_RESET;
    ch.CFCR = kDmaAllFlags;
}

void dma_start(uint32_t channel, uint32_t source, uint32_t destination, uint32_t size) {
    DMA_Channel_TypeDef& ch = dma(channel);
    ch.CSAR = source;
    ch.CDAR = destination;
    ch.CBR1 = size & DMA_CBR1_BNDT_Msk;
    ch.CLLR = 0;
    ch.CCR = DMA_CCR_PRIO_HIGH | DMA_CCR_EN;
}

uint32_t rx_target() { return opal_dma_address(g_ucpd.rx_msg.rx.data); }

void rx_arm() {
    dma_stop(g_ucpd.rx_dma_ch);
    dma_start(g_ucpd.rx_dma_ch, opal_dma_address(&UCPD1->RXDR), rx_target(), sizeof(g_ucpd.rx_msg.rx.data));
}

// Read-modify-write of CR or IMR from the thread, safe against the
// interrupt's own changes to the same register.
void reg_update(OpalReg32& reg, uint32_t clear, uint32_t set) {
    OPAL_CRITICAL_ENTER();
    reg = (reg & ~clear) | set;
    OPAL_CRITICAL_EXIT();
}

void post(const PdMessage& m) {
    // From the interrupt: an event that finds the queue full is dropped.
    opal_message_queue_put(g_ucpd.queue, &m, 0);
}

void read_levels(uint8_t* cc1, uint8_t* cc2) {
    uint32_t sr = UCPD1->SR;
    *cc1 = (uint8_t)((sr & UCPD_SR_TYPEC_VSTATE_CC1_Msk) >> UCPD_SR_TYPEC_VSTATE_CC1_Pos);
    *cc2 = (uint8_t)((sr & UCPD_SR_TYPEC_VSTATE_CC2_Msk) >> UCPD_SR_TYPEC_VSTATE_CC2_Pos);
}

// Starts an SOP packet already in `packet` (which stays untouched until the
// transmitter is idle again). The caller holds `tx_idle_sem`.
void ucpd_transmit(const uint8_t* packet, size_t size) {
    dma_stop(g_ucpd.tx_dma_ch);
    dma_start(g_ucpd.tx_dma_ch, opal_dma_address(packet), opal_dma_address(&UCPD1->TXDR), (uint32_t)size);
    UCPD1->TX_ORDSET = UCPD_ORDSET_SOP;
    UCPD1->TX_PAYSZ = (uint32_t)size;
    UCPD1->CR = (UCPD1->CR & ~UCPD_CR_TXMODE_Msk) | UCPD_CR_TXMODE_PACKET | UCPD_CR_TXSEND;
}

// From the interrupt: a GoodCRC goes out only when the transmitter is idle;
// otherwise the source repeats its message.
void send_goodcrc(const uint8_t* reply) {
    if (opal_semaphore_acquire(g_ucpd.tx_idle_sem, 0) != OpalStatusOk) return;
    memcpy(g_ucpd.goodcrc, reply, kPdHeaderSize);
    ucpd_transmit(g_ucpd.goodcrc, kPdHeaderSize);
}

void message_end(uint32_t sr) {
    uint32_t left = dma(g_ucpd.rx_dma_ch).CBR1 & DMA_CBR1_BNDT_Msk;
    dma_stop(g_ucpd.rx_dma_ch);
    if (sr & UCPD_SR_RXOVR) UCPD1->ICR = UCPD_ICR_RXOVRCF;
    if (sr & UCPD_SR_RXERR) {
        PdMessage m{};
        m.event = PdEventIdRxError;
        post(m);
    } else {
        // Only what reached the buffer counts, whatever the payload size says.
        size_t landed = sizeof(g_ucpd.rx_msg.rx.data) - (left < sizeof(g_ucpd.rx_msg.rx.data) ? left : 0);
        size_t size = UCPD1->RX_PAYSZ & UCPD_PAYSZ_Msk;
        if (size > landed) size = landed;
        PdMessage& m = g_ucpd.rx_msg;
        m.event = PdEventIdRxDone;
        m.rx.ord_set_type = g_ucpd.rx_irq_ord_set;
        m.rx.size = (uint8_t)size;
        uint8_t reply[kPdPacketMax];
        if (opal_message_queue_put(g_ucpd.queue, &m, 0) == OpalStatusOk &&
            pd_sink_ack(g_ucpd.sink, m.rx.ord_set_type, m.rx.data, size, reply))
            send_goodcrc(reply);
    }
    rx_arm();
}

void ucpd_irq_handler(void*) {
    uint32_t sr = UCPD1->SR;
    uint32_t pending = sr & UCPD1->IMR;
    if (pending & kTypeCEvents) {
        UCPD1->ICR = UCPD_ICR_TYPECEVT1CF | UCPD_ICR_TYPECEVT2CF;
        uint8_t cc1 = 0, cc2 = 0;
        read_levels(&cc1, &cc2);
        // Re-enabled by the next CC poll: CC changes are sampled at most
        // every 500 ms.
        UCPD1->CR = UCPD1->CR & ~UCPD_CR_CCENABLE_Msk;
        uint8_t cc = (uint8_t)(cc1 * 4 + cc2);
        if (cc != g_ucpd.cc_irq_last) {
            g_ucpd.cc_irq_last = cc;
            PdMessage m{};
            m.event = PdEventIdCCState;
            m.cc.cc1 = cc1;
            m.cc.cc2 = cc2;
            post(m);
        }
    }
    // Before the message end: a transmission discarded for the packet that
    // just arrived frees the transmitter for that packet's GoodCRC.
    if (pending & kTxIdleFlags) {
        UCPD1->ICR = pending & kTxIdleFlags;
        opal_semaphore_release(g_ucpd.tx_idle_sem);
    }
    if (pending & UCPD_SR_RXORDDET) {
        UCPD1->ICR = UCPD_ICR_RXORDDETCF;
        g_ucpd.rx_irq_ord_set = (uint8_t)(UCPD1->RX_ORDSET & UCPD_RX_ORDSET_RXORDSET_Msk);
    }
    if (pending & UCPD_SR_RXMSGEND) {
        UCPD1->ICR = UCPD_ICR_RXMSGENDCF;
        message_end(sr);
    }
    if (pending & UCPD_SR_RXHRSTDET) {
        UCPD1->ICR = UCPD_ICR_RXHRSTDETCF;
        PdMessage m{};
        m.event = PdEventIdHrst;
        post(m);
    }
}

void ucpd_dma_init() {
    bool rx = opal_hal_dma_allocate_gpdma_channel(&g_ucpd.rx_dma_ch);
    bool tx = opal_hal_dma_allocate_gpdma_channel(&g_ucpd.tx_dma_ch);
    opal_check(rx && tx && g_ucpd.rx_dma_ch != 0 && g_ucpd.tx_dma_ch != 0);
    // Reception: the receive data register into the buffer, byte by byte.
    DMA_Channel_TypeDef& r = dma(g_ucpd.rx_dma_ch);
    r.CTR1 = (0u << DMA_CTR1_SDW_LOG2_Pos) | (0u << DMA_CTR1_DDW_LOG2_Pos) | DMA_CTR1_DINC;
    r.CTR2 = UCPD1_DMA_REQUEST_RX & DMA_CTR2_REQSEL_Msk;
    r.CSAR = opal_dma_address(&UCPD1->RXDR);
    r.CDAR = rx_target();
    r.CBR1 = sizeof(g_ucpd.rx_msg.rx.data);
    // Transmission: a packet buffer into the transmit data register; source
    // and length per packet.
    DMA_Channel_TypeDef& t = dma(g_ucpd.tx_dma_ch);
    t.CTR1 = (0u << DMA_CTR1_SDW_LOG2_Pos) | (0u << DMA_CTR1_DDW_LOG2_Pos) | DMA_CTR1_SINC;
    t.CTR2 = (UCPD1_DMA_REQUEST_TX & DMA_CTR2_REQSEL_Msk) | DMA_CTR2_DREQ;
    t.CDAR = opal_dma_address(&UCPD1->TXDR);
}

void ucpd_init() {
    opal_hal_gpio_init(&gpio_ucpd_cc1, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    opal_hal_gpio_init(&gpio_ucpd_cc2, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    opal_hal_bus_enable(OpalHalBusUCPD1);
    opal_hal_bus_enable(OpalHalBusCRC);
    UCPD1->CFG1 = kCfg1Timing;
    UCPD1->CR = UCPD1->CR & ~UCPD_CR_FRSRXEN;
    ucpd_dma_init();
    UCPD1->IMR = UCPD_IMR_TYPECEVT1IE | UCPD_IMR_TYPECEVT2IE | UCPD_IMR_RXHRSTDETIE | kTxIdleInterrupts;
    UCPD1->CFG1 = kCfg1Timing | UCPD_CFG1_RXORDSETEN_SOP | UCPD_CFG1_RXORDSETEN_HARDRST;
    PWR->UCPDR = PWR->UCPDR | PWR_UCPDR_UCPD_DBDIS;
    UCPD1->CFG1 = UCPD1->CFG1 | UCPD_CFG1_UCPDEN;
    UCPD1->CR = UCPD1->CR | UCPD_CR_CCENABLE_CC1 | UCPD_CR_CCENABLE_CC2;
    UCPD1->CR = (UCPD1->CR & ~UCPD_CR_ANASUBMODE_Msk) | UCPD_CR_ANAMODE | kAnalogSubMode;
    UCPD1->CFG1 = UCPD1->CFG1 | UCPD_CFG1_RXDMAEN | UCPD_CFG1_TXDMAEN;
    uint32_t start = opal_get_tick();
    while (!(UCPD1->SR & kTypeCEvents)) {
        if (opal_get_tick() - start > kFirstTypeCEventMs) {
            OPAL_LOG_W(kTag, "No Type-C event");
            break;
        }
    }
    UCPD1->ICR = UCPD_ICR_TYPECEVT1CF | UCPD_ICR_TYPECEVT2CF;
    opal_hal_interrupt_set_isr_ex(OpalHalInterruptIdUCPD1, OpalHalInterruptPriorityHighest, ucpd_irq_handler, &g_ucpd);
}

void hw_attach(OpalMessageQueue* queue, PdSink* sink) {
    opal_check(queue && sink);
    g_ucpd.queue = queue;
    g_ucpd.sink = sink;
    g_ucpd.tx_idle_sem = opal_semaphore_alloc(1, 1);
}

void hw_cc_detectors(bool enable) {
    reg_update(UCPD1->CR, UCPD_CR_CCENABLE_Msk, enable ? UCPD_CR_CCENABLE_CC1 | UCPD_CR_CCENABLE_CC2 : 0);
}

void hw_select_line(uint8_t line) {
    opal_check(line <= 2);
    OPAL_CRITICAL_ENTER();
    if (line == 0) {
        UCPD1->CR = UCPD1->CR & ~UCPD_CR_PHYRXEN;
        dma_stop(g_ucpd.rx_dma_ch);
        UCPD1->IMR = UCPD1->IMR & ~kRxInterrupts;
    } else {
        uint32_t cr = UCPD1->CR & ~UCPD_CR_PHYCCSEL;
        UCPD1->CR = line == 2 ? cr | UCPD_CR_PHYCCSEL : cr;
        rx_arm();
        UCPD1->IMR = UCPD1->IMR | kRxInterrupts;
    }
    OPAL_CRITICAL_EXIT();
}

void hw_receiver_enable(bool enable) { reg_update(UCPD1->CR, UCPD_CR_PHYRXEN, enable ? UCPD_CR_PHYRXEN : 0); }

void hw_transmit(const uint8_t* packet, size_t size) {
    opal_check(packet && size >= kPdHeaderSize && size <= sizeof(g_ucpd.tx_buf));
    opal_check(opal_semaphore_acquire(g_ucpd.tx_idle_sem, OpalWaitForever) == OpalStatusOk);
    memcpy(g_ucpd.tx_buf, packet, size);
    OPAL_CRITICAL_ENTER();
    ucpd_transmit(g_ucpd.tx_buf, size);
    OPAL_CRITICAL_EXIT();
}

void hw_send_hard_reset() {
    opal_check(opal_semaphore_acquire(g_ucpd.tx_idle_sem, OpalWaitForever) == OpalStatusOk);
    reg_update(UCPD1->CR, 0, UCPD_CR_TXHRST);
}

const PowerUsbPdHw kHw = {
    .attach = hw_attach,
    .init = ucpd_init,
    .read_cc = read_levels,
    .cc_detectors = hw_cc_detectors,
    .select_line = hw_select_line,
    .receiver_enable = hw_receiver_enable,
    .transmit = hw_transmit,
    .send_hard_reset = hw_send_hard_reset,
};

} // namespace

const PowerUsbPdHw* power_usb_pd_hw(void) { return &kHw; }
