// Audio output: SAI1 block A and its DMA channel brought to a prepared,
// silent state.

#include "opal_hal_sai.h"

#include "opal_hal_bus.h"
#include "opal_hal_clock.h"
#include "opal_hal_cortex.h"
#include "opal_hal_dma.h"
#include "opal_hal_gpio.h"
#include "opal_hal_interrupt.h"
#include "opal_hal_resources.h"
#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/sai.h"

#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"

namespace {

// Routes the clock and pins to SAI1, writes the block's frame and slot setup, and ties a GPDMA1
// channel to an interrupt handler. Initialisation works in a fixed order: bus clock, then
// disabling the block, then its registers, then the DMA channel. The global opal_hal_sai joins the
// two halves: initialisation stores the channel number there, and the handler uses it to find its
// registers and the callback to notify.
constexpr const char* kTag = "OpalHalSAI";
constexpr uint32_t kFrameRate = 44100;
constexpr uint32_t kMasterClockPerFrame = 256;
constexpr uint32_t kMckdivMax = 63;

// Error flags in the order they are checked, each with its crash message.
struct DmaError {
    uint32_t flag;
    const char* message;
};
// The handler stops at the first match, so when several flags are set the earlier row supplies the
// message.
constexpr DmaError kDmaErrors[] = {
    {DMA_CSR_TOF, "SAI DMA trigger overrun"},
    {DMA_CSR_USEF, "SAI DMA user setting error Hi"},
    {DMA_CSR_ULEF, "SAI DMA user setting error Lo"},
    {DMA_CSR_DTEF, "SAI DMA data transfer error"},
};

// SAIEN reads back as set until the running frame ends, so the bit is polled after it is cleared.
bool block_a_disable() {
    SAI1->ACR1 = uint32_t(SAI1->ACR1) & ~SAI_xCR1_SAIEN;
    // A number of register reads, not a time: at a 160 MHz core clock, 4 x 22857 = 91428 polls.
    const uint32_t polls = 4u * (SystemCoreClock / 7000u);
    for (uint32_t i = 0; i < polls; i++) {
        if ((uint32_t(SAI1->ACR1) & SAI_xCR1_SAIEN) == 0) return true;
    }
    return false;
}

void pin_i2s(const GpioPin* pin) {
    opal_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, GpioAltFn13SAI1);
}

} // namespace

OpalHalSai opal_hal_sai;

// Works in tenths and rounds up only from .9. For 44.1 MHz, t = 441000000 / 11289600 = 39, giving
// 4; t = 38 would give 3. Clocks below 10160640 Hz give 0, which opal_hal_sai_init rejects.
uint32_t opal_hal_sai_mckdiv_for(uint32_t clock_hz) {
    const uint64_t t = 10ull * clock_hz / (uint64_t(kMasterClockPerFrame) * kFrameRate);
    return uint32_t(t / 10 + (t % 10 == 9 ? 1 : 0));
}

bool opal_hal_sai_init(void) {
    // CCIPR2 also holds the clock selections of other peripherals, so the read-modify-write must
    // not be interrupted by another one.
    OPAL_CRITICAL_ENTER();
    RCC->CCIPR2 =
        (uint32_t(RCC->CCIPR2) & ~RCC_CCIPR2_SAI1SEL_Msk) | (RCC_CCIPR2_SAI1SEL_PLL1P << RCC_CCIPR2_SAI1SEL_Pos);
    OPAL_CRITICAL_EXIT();
    opal_hal_bus_enable(OpalHalBusSAI1);

    pin_i2s(&gpio_i2s_sd);
    pin_i2s(&gpio_i2s_fs);
    pin_i2s(&gpio_i2s_sck);

    opal_hal_sai.ns4168 = ns4168_alloc(&gpio_audio_en);
    ns4168_init(opal_hal_sai.ns4168);

    // The configuration fields below may be changed only while the block is disabled.
    if (!block_a_disable()) {
        OPAL_LOG_E(kTag, "opal_hal_sai_disable failed");
        return false;
    }
    SAI1->GCR = 0;

    const uint32_t clock = opal_hal_clock_get_freq(OpalHalClockHwSAI1);
    const uint32_t mckdiv = opal_hal_sai_mckdiv_for(clock);
    // Also guards the divisions below against a zero divider.
    opal_check(mckdiv != 0 && mckdiv <= kMckdivMax, "SAI: master clock divider out of range");
    const double real = double(clock) / (double(mckdiv) * kMasterClockPerFrame);
    OPAL_LOG_I(kTag, "mckdiv: %lu, real_freq: %lu", (unsigned long)mckdiv,
        (unsigned long)(clock / (mckdiv * kMasterClockPerFrame)));
    OPAL_LOG_I(kTag, "error: %.2f%%", (real - kFrameRate) * 100.0 / kFrameRate);

    // Master transmitter, free protocol, 16 bits MSB first, outputs change on
    // the falling bit-clock edge, asynchronous, mono, MCKDIV, no master clock pin.
    const uint32_t keep = uint32_t(SAI1->ACR1) & (~SAI_xCR1_FIELDS_Msk | SAI_xCR1_SAIEN);
    SAI1->ACR1 = keep | SAI_xCR1_DS_16BIT | SAI_xCR1_CKSTR | SAI_xCR1_MONO | (mckdiv << SAI_xCR1_MCKDIV_Pos);
    SAI1->ACR2 = uint32_t(SAI1->ACR2) & ~(SAI_xCR2_FTH_Msk | SAI_xCR2_FFLUSH | SAI_xCR2_COMP_Msk | SAI_xCR2_CPL);
    // I2S framing: 32 bit clocks a frame, frame sync low for the first 16-bit
    // slot, asserted one bit clock early.
    SAI1->AFRCR = (31u << SAI_xFRCR_FRL_Pos) | (15u << SAI_xFRCR_FSALL_Pos) | SAI_xFRCR_FSDEF | SAI_xFRCR_FSOFF;
    // NBSLOT holds the slot count minus one: 1 means two 16-bit slots, which fill the 32-clock
    // frame.
    SAI1->ASLOTR = SAI_xSLOTR_SLOTSZ_16BIT | (1u << SAI_xSLOTR_NBSLOT_Pos) | (0xFFFFu << SAI_xSLOTR_SLOTEN_Pos);
    SAI1->PDMCR = uint32_t(SAI1->PDMCR) & ~SAI_PDMCR_PDMEN;

    opal_check(opal_hal_dma_allocate_gpdma_channel(&opal_hal_sai.dma_channel), "SAI: no free DMA channel");
    DMA_Channel_TypeDef& ch = GPDMA1->CH[opal_hal_sai.dma_channel];
    static constexpr uint32_t enables[] = {
        DMA_CCR_TCIE, DMA_CCR_HTIE, DMA_CCR_TOIE, DMA_CCR_USEIE, DMA_CCR_ULEIE, DMA_CCR_DTEIE};
    for (const uint32_t enable : enables) {
        ch.CCR = uint32_t(ch.CCR) | enable;
    }
    // Connected after dma_channel is stored, because the handler looks up its registers through
    // it.
    opal_hal_interrupt_set_isr(
        opal_hal_dma_get_gpdma_interrupt_id(opal_hal_sai.dma_channel), opal_hal_sai_isr, nullptr);

    SAI1->ACR1 = uint32_t(SAI1->ACR1) | SAI_xCR1_DMAEN;
    OPAL_LOG_I(kTag, "opal_hal_sai_init done");
    return true;
}

void opal_hal_sai_isr(void* context) {
    (void)context;
    DMA_Channel_TypeDef& ch = GPDMA1->CH[opal_hal_sai.dma_channel];
    const uint32_t status = ch.CSR;
    if (status & DMA_CSR_TCF) {
        // Cleared before the callback runs, so a completion that arrives meanwhile sets the flag
        // again and is not lost.
        ch.CFCR = DMA_CFCR_TCF;
        if (opal_hal_sai.callback != nullptr) {
            opal_hal_sai.callback(OpalHalSaiEventTransferComplete, opal_hal_sai.callback_context);
        }
    }
    if (status & DMA_CSR_HTF) {
        ch.CFCR = DMA_CFCR_HTF;
        if (opal_hal_sai.callback != nullptr) {
            opal_hal_sai.callback(OpalHalSaiEventHalfTransfer, opal_hal_sai.callback_context);
        }
    }
    for (const DmaError& error : kDmaErrors) {
        if (status & error.flag) {
            ch.CFCR = error.flag;
            opal_crash(error.message);
        }
    }
}
