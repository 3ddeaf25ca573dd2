// Serial ports: set-up, divider arithmetic, polled transmission, interrupt
// reception and automatic baud-rate detection on the USART/UART peripherals.

#include "opal_hal_serial.h"

#include <stdlib.h>

#include <array>

#include "opal_hal_bus.h"
#include "opal_hal_cortex.h"
#include "opal_hal_dma.h"
#include "opal_hal_gpio.h"
#include "opal_hal_interrupt.h"
#include "opal_hal_resources.h"
#include "opal_hal_serial_deadline.h"
#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/usart.h"

#include "lib/opal/core/base.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/thread.h"

// --- constants ------------------------------------------------------------------

namespace {

// Kernel-clock selection fields: 2 bits each, 01 = system clock.
constexpr uint32_t kClockSelSysclk = 1u;

// Prescaler codes 0..11 and what they divide by.
constexpr std::array<uint32_t, 12> kPrescalers = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

// Above this rate the port oversamples by 8.
constexpr uint32_t kOversampling16Max = 10000000u;

constexpr uint32_t kRxErrorFlags = USART_ISR_PE | USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE;

// --- types ----------------------------------------------------------------------

struct SerialResource {
    USART_TypeDef* periph;
    GpioAltFn alt_fn;
    // Null for ports whose table row names no pins (USART3, UART4, UART5). The pin helpers skip a
    // null pin, so such a port can still be initialised without touching any pin.
    const GpioPin* tx;
    const GpioPin* rx;
    const GpioPin* rts; // null: the port has no such pin
    const GpioPin* cts;
    OpalHalInterruptId interrupt_id;
    OpalHalBus bus;
    // A pointer to member, because the selection field sits in CCIPR1 for the first five ports and
    // in CCIPR2 for USART6. It is applied to RCC with the ->* operator in opal_hal_serial_init.
    OpalReg32 RCC_TypeDef::*clock_sel_reg; // the kernel-clock selection register
    // Lowest bit of the 2-bit field. For USART3 the value 4 means bits 5..4, so selecting the
    // system clock clears 0x30 and sets 0x10.
    uint32_t clock_sel_pos;
    uint32_t dma_tx_request; // GPDMA1 request lines
    uint32_t dma_rx_request;
};

// One row per port, in OpalHalSerialId order.
const SerialResource opal_hal_serial_resources[OpalHalSerialIdMax] = {
    {USART1, GpioAltFn7USART1, &gpio_usart1_tx, &gpio_usart1_rx, &gpio_usart1_rts, &gpio_usart1_cts,
        OpalHalInterruptIdUsart1, OpalHalBusUSART1, &RCC_TypeDef::CCIPR1, 0, 25, 24},
    {USART2, GpioAltFn7USART2, &gpio_usart2_tx, &gpio_usart2_rx, nullptr, nullptr, OpalHalInterruptIdUsart2,
        OpalHalBusUSART2, &RCC_TypeDef::CCIPR1, 2, 27, 26},
    {USART3, GpioAltFn7USART3, nullptr, nullptr, nullptr, nullptr, OpalHalInterruptIdUsart3, OpalHalBusUSART3,
        &RCC_TypeDef::CCIPR1, 4, 29, 28},
    {UART4, GpioAltFn8UART4, nullptr, nullptr, nullptr, nullptr, OpalHalInterruptIdUart4, OpalHalBusUART4,
        &RCC_TypeDef::CCIPR1, 6, 31, 30},
    {UART5, GpioAltFn8UART5, nullptr, nullptr, nullptr, nullptr, OpalHalInterruptIdUart5, OpalHalBusUART5,
        &RCC_TypeDef::CCIPR1, 8, 33, 32},
    {USART6, GpioAltFn7USART6, &gpio_log_usart_tx, &gpio_log_usart_rx, nullptr, nullptr, OpalHalInterruptIdUsart6,
        OpalHalBusUSART6, &RCC_TypeDef::CCIPR2, 16, 130, 129},
};

// Per-port state, fields in this order.
struct OpalHalSerial {
    // Passed back to the receive callback. Only the pointer is kept, so the caller's handle must
    // stay valid until opal_hal_serial_deinit.
    OpalHalSerialHandle* handle;
    USART_TypeDef* periph_ptr;
    // Runs in interrupt context, called from serial_isr; null means that events are dropped.
    OpalHalSerialRxCallback rx_callback;
    OpalHalSerialTxCallback tx_callback;
    // One context serves both callbacks, so it is replaced together with them in
    // opal_hal_serial_set_callback.
    void* callback_context;
    // Channel numbers from reserve_dma_channel, held from init until deinit gives them back.
    uint32_t dma_rx_channel;
    uint32_t dma_tx_channel;
};

// A null entry: the port is not initialised.
OpalHalSerial* opal_hal_serial[OpalHalSerialIdMax];

// --- internal helpers -------------------------------------------------------------

OpalHalSerial* serial_state(const OpalHalSerialHandle* handle) {
    opal_check(handle != nullptr);
    opal_check(handle->id < OpalHalSerialIdMax);
    OpalHalSerial* serial = opal_hal_serial[handle->id];
    // Using a port before init or after deinit ends here, since deinit puts the table entry back
    // to null.
    opal_check(serial != nullptr, "Serial: port not initialised");
    return serial;
}

// Does no checking of its own: the handle must already have passed serial_state or an explicit
// null and range check, because the id indexes the table directly.
const SerialResource& serial_resource(const OpalHalSerialHandle* handle) {
    return opal_hal_serial_resources[handle->id];
}

// Control-register updates the interrupt handler may race with.
void cr1_update(USART_TypeDef* usart, uint32_t clear, uint32_t set) {
    // The read, change and write must not be split: if the interrupt handler's callback changed
    // CR1 in between, writing back the older value would undo that change. Clearing comes before
    // setting, so a bit named in both masks ends up set.
    OPAL_CRITICAL_ENTER();
    usart->CR1 = (uint32_t(usart->CR1) & ~clear) | set;
    OPAL_CRITICAL_EXIT();
}

// Waits until the acknowledge flags follow the transmitter and receiver enables.
void wait_acknowledge(USART_TypeDef* usart) {
    const uint32_t cr1 = usart->CR1;
    const bool on = (cr1 & USART_CR1_UE) != 0;
    const uint32_t want =
        (on && (cr1 & USART_CR1_TE) ? USART_ISR_TEACK : 0u) | (on && (cr1 & USART_CR1_RE) ? USART_ISR_REACK : 0u);
    while ((uint32_t(usart->ISR) & (USART_ISR_TEACK | USART_ISR_REACK)) != want) {}
}

bool is_enabled(USART_TypeDef* usart) { return (uint32_t(usart->CR1) & USART_CR1_UE) != 0; }

// Disabling the peripheral drops what is still in the transmit FIFO (the
// last log lines before a hand-over, say): wait until the last stop bit.
void wait_transmitted(USART_TypeDef* usart) {
    if ((uint32_t(usart->CR1) & (USART_CR1_UE | USART_CR1_TE)) != (USART_CR1_UE | USART_CR1_TE)) return;
    while ((uint32_t(usart->ISR) & USART_ISR_TC) == 0) {}
}

// Writes a setting that the peripheral takes only while disabled.
template <typename F>
void while_disabled(OpalHalSerialHandle* handle, F&& change) {
    USART_TypeDef* usart = serial_state(handle)->periph_ptr;
    // The earlier state is remembered so that a port that was off stays off. This lets init apply
    // its settings before its own resume.
    const bool enabled = is_enabled(usart);
    if (enabled) {
        // The drain has to come before the suspend, because suspend only clears UE and does not
        // look at pending output.
        wait_transmitted(usart);
        opal_hal_serial_suspend(handle);
    }
    change(usart);
    if (enabled) opal_hal_serial_resume(handle);
}

// Analog mode disconnects the pin's digital function, which is how an unused direction or
// flow-control line is parked.
void pin_analog(const GpioPin* pin) {
    if (pin != nullptr) opal_hal_gpio_init_simple(pin, GpioModeAnalog);
}

void pin_alternate(const GpioPin* pin, GpioPull pull, GpioAltFn alt_fn) {
    if (pin != nullptr) opal_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, pull, GpioSpeedHigh, alt_fn);
}

// Picks the prescaler code from the undivided divider's overflow past its limit. At 160 MHz and
// 1200 baud, d is 133333 and the quotient 133333 / 65536 is 2; 2 is not below 1 or 2 but is below
// 4, so code 2 (divide by 4) is returned and the divider becomes 33333. Common rates give quotient
// 0 and code 0.
uint32_t prescaler_code_for(uint32_t quotient) {
    // The first prescaler that keeps the divider within 16 bits.
    for (uint32_t code = 0; code < kPrescalers.size(); code++) {
        if (quotient < kPrescalers[code]) return code;
    }
    // Quotients of 256 and more fall back to the largest prescaler, so the result is a valid table
    // index in every case.
    return uint32_t(kPrescalers.size() - 1);
}

// Turns one snapshot of the status register into event bits and hands them to the receive callback
// in a single call. A byte that arrives with a frame error, for example, is reported as Data and
// FrameError together. The errors are reported whenever the handler runs, even if reception was
// started without report_errors.
void serial_isr(void* context) {
    auto* serial = static_cast<OpalHalSerial*>(context);
    USART_TypeDef* usart = serial->periph_ptr;
    const uint32_t isr = usart->ISR;
    uint32_t events = 0;
    // The data flag is not cleared here: it stays set until the receive FIFO has been emptied. The
    // callback must therefore read the bytes with opal_hal_serial_rx, or the interrupt is raised
    // again as soon as the handler returns.
    if (isr & USART_ISR_RXFNE) events |= OpalHalSerialRxEventData;
    if (isr & USART_ISR_FE) events |= OpalHalSerialRxEventFrameError;
    if (isr & USART_ISR_NE) events |= OpalHalSerialRxEventNoiseError;
    if (isr & USART_ISR_PE) events |= OpalHalSerialRxEventParityError;
    if (isr & USART_ISR_ORE) events |= OpalHalSerialRxEventOverrunError;
    const uint32_t clear = (isr & USART_ISR_FE ? USART_ICR_FECF : 0u) | (isr & USART_ISR_NE ? USART_ICR_NECF : 0u) |
                           (isr & USART_ISR_PE ? USART_ICR_PECF : 0u) | (isr & USART_ISR_ORE ? USART_ICR_ORECF : 0u);
    // Only flags seen in the snapshot are cleared, and before the callback runs, so an error that
    // occurs later sets its flag anew and is not lost.
    if (clear != 0) usart->ICR = clear;
    if (events != 0 && serial->rx_callback != nullptr) {
        serial->rx_callback(serial->handle, OpalHalSerialRxEvent(events), serial->callback_context);
    }
}

// No transfer is ever started on the ports' DMA channels; a channel event
// is acknowledged and otherwise ignored.
void serial_dma_isr(void* context) {
    // The context is the channel number itself cast to a pointer, as stored by
    // reserve_dma_channel, and must not be dereferenced.
    DMA_Channel_TypeDef& ch = GPDMA1->CH[reinterpret_cast<uintptr_t>(context)];
    ch.CFCR = uint32_t(ch.CSR);
}

uint32_t reserve_dma_channel(uint32_t request) {
    uint32_t channel = 0;
    opal_check(opal_hal_dma_allocate_gpdma_channel(&channel), "Serial: no free DMA channel");
    GPDMA1->CH[channel].CTR2 = request & DMA_CTR2_REQSEL_Msk;
    opal_hal_interrupt_set_isr(
        opal_hal_dma_get_gpdma_interrupt_id(channel), serial_dma_isr, reinterpret_cast<void*>(uintptr_t(channel)));
    return channel;
}

void release_dma_channel(uint32_t channel) { opal_hal_dma_free_gpdma_channel(channel); }

} // namespace

// --- public functions ----------------------------------------------------------------

void opal_hal_serial_init(OpalHalSerialHandle* handle, uint32_t baud_rate) {
    opal_check(handle != nullptr);
    opal_check(handle->id < OpalHalSerialIdMax);
    // A second init without a deinit would overwrite the table entry and lose the first state
    // block along with its two DMA channels.
    opal_check(opal_hal_serial[handle->id] == nullptr, "Serial: port already initialised");
    opal_check(opal_hal_serial_is_baud_rate_supported(handle, baud_rate));
    const SerialResource& res = serial_resource(handle);

    // Zeroed memory leaves both callbacks null until opal_hal_serial_set_callback is called.
    auto* serial = static_cast<OpalHalSerial*>(calloc(1, sizeof(OpalHalSerial)));
    opal_check(serial != nullptr);
    serial->handle = handle;
    serial->periph_ptr = res.periph;
    serial->dma_tx_channel = reserve_dma_channel(res.dma_tx_request);
    serial->dma_rx_channel = reserve_dma_channel(res.dma_rx_request);
    // The entry must be in place before the set-up calls below, because each of them looks the
    // port up through serial_state.
    opal_hal_serial[handle->id] = serial;

    // Several ports share one selection register, so its update must not interleave with another
    // port's.
    OPAL_CRITICAL_ENTER();
    OpalReg32& sel = RCC->*res.clock_sel_reg;
    sel = (uint32_t(sel) & ~(3u << res.clock_sel_pos)) | (kClockSelSysclk << res.clock_sel_pos);
    OPAL_CRITICAL_EXIT();
    opal_hal_bus_enable(res.bus);

    USART_TypeDef* usart = res.periph;
    opal_hal_serial_set_direction(handle, OpalHalSerialDirectionTxRx);
    opal_hal_serial_set_config(
        handle, OpalHalSerialConfigDataBits8, OpalHalSerialConfigParityNone, OpalHalSerialConfigStopBits_1);
    opal_hal_serial_set_baud_rate(handle, baud_rate);
    opal_hal_serial_set_hw_flow_control(handle, OpalHalSerialHwFlowControlNone);
    usart->CR3 = uint32_t(usart->CR3) & ~(USART_CR3_TXFTCFG_Msk | USART_CR3_RXFTCFG_Msk);
    // The FIFO mode is switched before resume because the peripheral accepts this bit only while
    // it is disabled.
    cr1_update(usart, 0, USART_CR1_FIFOEN);
    opal_hal_serial_resume(handle);
    // Flushing comes last, once the port is running, so that the caller starts with both FIFOs
    // empty.
    opal_hal_serial_clear(handle, OpalHalSerialDirectionTxRx);
}

void opal_hal_serial_deinit(OpalHalSerialHandle* handle) {
    opal_check(handle != nullptr);
    opal_check(handle->id < OpalHalSerialIdMax);
    OpalHalSerial* serial = opal_hal_serial[handle->id];
    // A port that is not initialised is left alone, so a repeated deinit does nothing.
    if (serial == nullptr) return;
    USART_TypeDef* usart = serial->periph_ptr;
    const SerialResource& res = serial_resource(handle);

    // Reception stops first: the interrupt handler holds a pointer to the state block, which is
    // freed at the end.
    opal_hal_serial_async_rx_stop(handle);
    wait_transmitted(usart);
    opal_hal_serial_suspend(handle);
    release_dma_channel(serial->dma_tx_channel);
    release_dma_channel(serial->dma_rx_channel);
    // Has to precede the bus disable, since it still writes CR1, and the clearing of the table
    // entry, since it looks the port up. It also parks the TX and RX pins as analog.
    opal_hal_serial_set_direction(handle, OpalHalSerialDirectionNone);
    opal_hal_bus_disable(res.bus);
    // The entry is cleared before the memory is freed, so the table does not point at released
    // memory.
    opal_hal_serial[handle->id] = nullptr;
    free(serial);
}

bool opal_hal_serial_is_initialised(const OpalHalSerialHandle* handle) {
    opal_check(handle != nullptr);
    opal_check(handle->id < OpalHalSerialIdMax);
    return opal_hal_serial[handle->id] != nullptr;
}

// Drops whatever the transmitter has not yet sent. Callers that care about pending output wait for
// it first, as while_disabled and deinit do.
void opal_hal_serial_suspend(OpalHalSerialHandle* handle) {
    USART_TypeDef* usart = serial_state(handle)->periph_ptr;
    cr1_update(usart, USART_CR1_UE, 0);
    wait_acknowledge(usart);
}

void opal_hal_serial_resume(OpalHalSerialHandle* handle) {
    USART_TypeDef* usart = serial_state(handle)->periph_ptr;
    cr1_update(usart, 0, USART_CR1_UE);
    wait_acknowledge(usart);
}

bool opal_hal_serial_is_baud_rate_supported(OpalHalSerialHandle* handle, uint32_t baud_rate) {
    opal_check(handle != nullptr);
    // Both limits are inclusive and the same for all ports; the handle is only checked for null.
    return baud_rate >= OPAL_HAL_SERIAL_BAUD_RATE_MIN && baud_rate <= OPAL_HAL_SERIAL_BAUD_RATE_MAX;
}

void opal_hal_serial_set_baud_rate(OpalHalSerialHandle* handle, uint32_t baud_rate) {
    opal_check(opal_hal_serial_is_baud_rate_supported(handle, baud_rate), "Serial: unsupported baud rate");
    // The divider is computed for the core clock at this moment. If that clock changes later, the
    // rate shifts with it until this function is called again.
    const uint32_t clock = SystemCoreClock;
    const bool over8 = baud_rate > kOversampling16Max;
    const uint32_t d = clock / baud_rate;
    // The limit is halved when oversampling by 8, because that divider counts half periods and is
    // twice as large.
    const uint32_t code = prescaler_code_for(over8 ? d / 32768u : d / 65536u);
    const uint32_t k = clock / kPrescalers[code];
    uint32_t brr = 0;
    if (!over8) {
        // Adding half the rate rounds to the nearest divider. At 160 MHz and 115200 baud,
        // 160057600 / 115200 gives 1389, and opal_hal_serial_get_baud_rate then reports 160000000
        // / 1389 = 115190.
        brr = (k + baud_rate / 2) / baud_rate;
    } else {
        // The doubled clock is computed in 64 bits so that it cannot wrap.
        const uint32_t u = uint32_t((2ull * k + baud_rate / 2) / baud_rate);
        // With oversampling by 8 the low four bits are stored shifted right by one and bit 3 stays
        // clear. At 160 MHz and 12000000 baud, u is 27 (0x1B), which is stored as 0x15.
        brr = (u & ~0xFu) | ((u & 0xFu) >> 1);
    }
    while_disabled(handle, [&](USART_TypeDef* usart) {
        usart->PRESC = code;
        usart->CR1 = over8 ? (uint32_t(usart->CR1) | USART_CR1_OVER8) : (uint32_t(usart->CR1) & ~USART_CR1_OVER8);
        usart->BRR = brr;
    });
}

// Works back from the registers, not from a remembered request, so it returns the rate really in
// effect, including one set by automatic detection. The result can differ slightly from the rate
// asked for.
uint32_t opal_hal_serial_get_baud_rate(OpalHalSerialHandle* handle) {
    USART_TypeDef* usart = serial_state(handle)->periph_ptr;
    const uint32_t code = uint32_t(usart->PRESC) & USART_PRESC_Msk;
    // Codes past the end of the table are treated as the largest prescaler, which keeps the index
    // in range.
    const uint32_t k = SystemCoreClock / kPrescalers[code < kPrescalers.size() ? code : kPrescalers.size() - 1];
    const uint32_t brr = uint32_t(usart->BRR) & 0xFFFFu;
    if ((uint32_t(usart->CR1) & USART_CR1_OVER8) == 0) {
        return brr == 0 ? 0 : k / brr;
    }
    // Undoes the shift made for oversampling by 8. The bit shifted out is gone: 0x15 comes back as
    // 0x1A (26), not 27. A zero divider reports 0 instead of dividing by it.
    const uint32_t u = (brr & ~0xFu) | ((brr & 0x7u) << 1);
    return u == 0 ? 0 : uint32_t(2ull * k / u);
}

bool opal_hal_serial_set_auto_baud_rate(
    OpalHalSerialHandle* handle, OpalHalSerialAutoBaudRateMode mode, uint32_t timeout_ms) {
    opal_check(mode <= OpalHalSerialAutoBaudRateMode0x55Frame);
    USART_TypeDef* usart = serial_state(handle)->periph_ptr;
    OpalHalSerialDeadline deadline = opal_hal_serial_deadline_start(timeout_ms);
    // The mode and the enable are taken only while the port is disabled.
    while_disabled(handle, [&](USART_TypeDef* u) {
        u->CR2 =
            (uint32_t(u->CR2) & ~USART_CR2_ABRMODE_Msk) | (uint32_t(mode) << USART_CR2_ABRMODE_Pos) | USART_CR2_ABREN;
    });
    // A measurement from before must not count: request a new one.
    usart->RQR = USART_RQR_ABRRQ;
    bool done = false;
    while (true) {
        const uint32_t isr = usart->ISR;
        if (isr & (USART_ISR_ABRF | USART_ISR_ABRE)) {
            done = (isr & USART_ISR_ABRE) == 0;
            break;
        }
        if (opal_hal_serial_deadline_is_expired(&deadline)) break;
        if (opal_kernel_is_running() && !opal_kernel_is_irq_or_masked()) opal_thread_yield();
    }
    // After a measurement the completion flag keeps later frames from
    // measuring again, and the measured frame waits in the receive FIFO
    // (disabling the port would drop it). Without one, detection is switched
    // off so a late frame does not change the rate behind the caller's back.
    if (!done) while_disabled(handle, [](USART_TypeDef* u) { u->CR2 = uint32_t(u->CR2) & ~USART_CR2_ABREN; });
    return done;
}

void opal_hal_serial_set_config(OpalHalSerialHandle* handle, OpalHalSerialConfigDataBits data_bits,
    OpalHalSerialConfigParity parity, OpalHalSerialConfigStopBits stop_bits) {
    // These tables are indexed by the enum values, so their order must match the enums. The checks
    // below keep the indices in range before any lookup.
    static constexpr uint32_t word_length[] = {USART_CR1_M_7BIT, USART_CR1_M_8BIT, USART_CR1_M_9BIT};
    static constexpr uint32_t parity_bits[] = {0, USART_CR1_PCE, USART_CR1_PCE | USART_CR1_PS};
    static constexpr uint32_t stop[] = {USART_CR2_STOP_0_5, USART_CR2_STOP_1, USART_CR2_STOP_1_5, USART_CR2_STOP_2};
    opal_check(data_bits <= OpalHalSerialConfigDataBits9, "Serial: invalid data bits");
    opal_check(parity <= OpalHalSerialConfigParityOdd, "Serial: invalid parity");
    opal_check(stop_bits <= OpalHalSerialConfigStopBits_2, "Serial: invalid stop bits");
    while_disabled(handle, [&](USART_TypeDef* usart) {
        // The word length includes the parity bit: 8 data bits with even parity leaves 7 bits of
        // payload in each frame.
        cr1_update(usart, USART_CR1_M_Msk | USART_CR1_PCE | USART_CR1_PS, word_length[data_bits] | parity_bits[parity]);
        usart->CR2 = (uint32_t(usart->CR2) & ~USART_CR2_STOP_Msk) | stop[stop_bits];
    });
}

void opal_hal_serial_set_direction(OpalHalSerialHandle* handle, OpalHalSerialDirection direction) {
    USART_TypeDef* usart = serial_state(handle)->periph_ptr;
    const SerialResource& res = serial_resource(handle);
    opal_check(direction <= OpalHalSerialDirectionTxRx, "Serial: Invalid transfer direction");
    const bool tx = (direction & OpalHalSerialDirectionTx) != 0;
    const bool rx = (direction & OpalHalSerialDirectionRx) != 0;
    if (tx)
        pin_alternate(res.tx, GpioPullNo, res.alt_fn);
    else
        pin_analog(res.tx);
    if (rx)
        pin_alternate(res.rx, GpioPullUp, res.alt_fn);
    else
        pin_analog(res.rx);
    cr1_update(usart, USART_CR1_TE | USART_CR1_RE, (tx ? USART_CR1_TE : 0u) | (rx ? USART_CR1_RE : 0u));
}

void opal_hal_serial_set_hw_flow_control(OpalHalSerialHandle* handle, OpalHalSerialHwFlowControl flow_control) {
    serial_state(handle);
    opal_check(flow_control <= OpalHalSerialHwFlowControlRtsCts, "Serial: invalid flow control");
    const SerialResource& res = serial_resource(handle);
    if (res.rts == nullptr || res.cts == nullptr) return;
    const bool rts = (flow_control & OpalHalSerialHwFlowControlRts) != 0;
    const bool cts = (flow_control & OpalHalSerialHwFlowControlCts) != 0;
    if (rts)
        pin_alternate(res.rts, GpioPullNo, res.alt_fn);
    else
        pin_analog(res.rts);
    if (cts)
        pin_alternate(res.cts, GpioPullUp, res.alt_fn);
    else
        pin_analog(res.cts);
    while_disabled(handle, [&](USART_TypeDef* usart) {
        usart->CR3 = (uint32_t(usart->CR3) & ~(USART_CR3_RTSE | USART_CR3_CTSE)) | (rts ? USART_CR3_RTSE : 0u) |
                     (cts ? USART_CR3_CTSE : 0u);
    });
}

void opal_hal_serial_set_callback(OpalHalSerialHandle* handle, OpalHalSerialTxCallback tx_callback,
    OpalHalSerialRxCallback rx_callback, void* context) {
    OpalHalSerial* serial = serial_state(handle);
    // All three fields change together, so the interrupt handler cannot call a new callback with
    // the old context.
    OPAL_CRITICAL_ENTER();
    serial->tx_callback = tx_callback;
    serial->rx_callback = rx_callback;
    serial->callback_context = context;
    OPAL_CRITICAL_EXIT();
}

// Polls bytes into the transmit FIFO and returns how many it accepted, which is less than size
// after a timeout. Accepted bytes may still be on their way out when it returns.
size_t opal_hal_serial_tx(OpalHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms) {
    USART_TypeDef* usart = serial_state(handle)->periph_ptr;
    opal_check(buffer != nullptr && size != 0, "Serial: nothing to send");
    OpalHalSerialDeadline deadline = opal_hal_serial_deadline_start(timeout_ms);
    size_t sent = 0;
    while (sent < size) {
        if (uint32_t(usart->ISR) & USART_ISR_TXFNF) {
            usart->TDR = buffer[sent++];
        } else if (opal_hal_serial_deadline_is_expired(&deadline)) {
            break;
        }
    }
    return sent;
}

bool opal_hal_serial_rx_available(OpalHalSerialHandle* handle) {
    return (uint32_t(serial_state(handle)->periph_ptr->ISR) & USART_ISR_RXFNE) != 0;
}

uint8_t opal_hal_serial_rx(OpalHalSerialHandle* handle) {
    // Does not wait: check opal_hal_serial_rx_available first. Only the low 8 bits are returned,
    // so the ninth bit of a 9-bit frame is dropped.
    return uint8_t(uint32_t(serial_state(handle)->periph_ptr->RDR) & 0xFFu);
}

void opal_hal_serial_async_rx_start(OpalHalSerialHandle* handle, bool report_errors) {
    OpalHalSerial* serial = serial_state(handle);
    USART_TypeDef* usart = serial->periph_ptr;
    OPAL_CRITICAL_ENTER();
    // The handler is installed before its interrupt sources are switched on, so the first byte
    // already finds it.
    opal_hal_interrupt_set_isr(serial_resource(handle).interrupt_id, serial_isr, serial);
    usart->CR1 = uint32_t(usart->CR1) | USART_CR1_RXFNEIE;
    // Passing false does not switch error interrupts off if an earlier start enabled them;
    // opal_hal_serial_async_rx_stop does that.
    if (report_errors) usart->CR3 = uint32_t(usart->CR3) | USART_CR3_EIE;
    OPAL_CRITICAL_EXIT();
}

void opal_hal_serial_async_rx_stop(OpalHalSerialHandle* handle) {
    OpalHalSerial* serial = serial_state(handle);
    USART_TypeDef* usart = serial->periph_ptr;
    OPAL_CRITICAL_ENTER();
    usart->CR1 = uint32_t(usart->CR1) & ~USART_CR1_RXFNEIE;
    usart->CR3 = uint32_t(usart->CR3) & ~USART_CR3_EIE;
    // Nothing is removed when no handler is installed, so stop can be called without a start, as
    // deinit may do.
    if (opal_hal_interrupt_isr[serial_resource(handle).interrupt_id].isr != nullptr) {
        opal_hal_interrupt_set_isr(serial_resource(handle).interrupt_id, nullptr, nullptr);
    }
    OPAL_CRITICAL_EXIT();
}

void opal_hal_serial_clear(OpalHalSerialHandle* handle, OpalHalSerialDirection direction) {
    USART_TypeDef* usart = serial_state(handle)->periph_ptr;
    opal_check(direction <= OpalHalSerialDirectionTxRx, "Serial: Invalid transfer direction");
    if (direction & OpalHalSerialDirectionTx) {
        usart->RQR = USART_RQR_TXFRQ;
        while ((uint32_t(usart->ISR) & USART_ISR_TXFE) == 0) {}
    }
    if (direction & OpalHalSerialDirectionRx) {
        usart->RQR = USART_RQR_RXFRQ;
        while (uint32_t(usart->ISR) & USART_ISR_RXFNE) {}
    }
}
