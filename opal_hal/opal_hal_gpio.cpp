// GPIO configuration and the external-interrupt lines.
//
// The pull of a pin is mirrored into the power controller's pull registers
// so that it holds in low-power modes. Edge triggers are only ever set by
// configuration, and cleared only when a pin whose port owns an armed line
// is reconfigured to a non-interrupt mode.

#include "opal_hal_gpio.h"

#include <array>

#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "opal_hal/regs/exti.h"
#include "opal_hal/regs/pwr.h"

namespace {

// One slot for each line number, shared by all ports: pin 5 of port A and pin 5 of port B use the
// same slot 5.
GpioInterrupt gpio_interrupt[GPIO_EXTI_LINE_COUNT] = {};

// The position in this table is the port number written to EXTICR and the index into the power
// controller's pull registers, so the order must not change.
GPIO_TypeDef* const gpio_ports[GPIO_PORT_COUNT] = {
    GPIOA,
    GPIOB,
    GPIOC,
    GPIOD,
    GPIOE,
    GPIOF,
    GPIOG,
    GPIOH,
    GPIOI,
    GPIOJ,
};

// Port index 0..9, or -1 for anything else.
int gpio_port_index(const GPIO_TypeDef* port) {
    for (uint32_t i = 0; i < GPIO_PORT_COUNT; i++) {
        if (gpio_ports[i] == port) return int(i);
    }
    return -1;
}

// Clearing the lowest set bit must leave nothing: 0x0020 & 0x001F is 0, while 0x0030 & 0x002F
// leaves 0x0020. Zero is refused as well, because gpio_line has no defined result for it.
bool gpio_mask_has_one_bit(uint16_t mask) { return mask != 0 && (mask & (mask - 1)) == 0; }

uint32_t gpio_line(uint16_t mask) { return uint32_t(__builtin_ctz(mask)); }

// Writes `value` into the `width`-bit field of pin `line`.
void gpio_field_write(OpalReg32& reg, uint32_t line, uint32_t width, uint32_t value) {
    const uint32_t shift = line * width;
    const uint32_t mask = ((1u << width) - 1u) << shift;
    reg = (uint32_t(reg) & ~mask) | (value << shift);
}

uint32_t exti_line_port(uint32_t line) {
    const uint32_t shift = (line % 4u) * EXTI_EXTICR_FIELD_BITS;
    return (uint32_t(EXTI->EXTICR[line / 4u]) >> shift) & EXTI_EXTICR_FIELD_Msk;
}

// Edge and event settings of the interrupt and event modes.
struct GpioExtiMode {
    bool rise;
    bool fall;
    bool event;
};
// Indexed by mode minus GpioModeInterruptRise, so the rows must follow the order of the enum.
constexpr GpioExtiMode gpio_exti_modes[] = {
    {true, false, false}, // GpioModeInterruptRise
    {false, true, false}, // GpioModeInterruptFall
    {true, true, false},  // GpioModeInterruptRiseFall
    {true, false, true},  // GpioModeEventRise
    {false, true, true},  // GpioModeEventFall
    {true, true, true},   // GpioModeEventRiseFall
};

// Port mode field and open-drain flag of the plain modes.
struct GpioPlainMode {
    uint32_t moder;
    bool open_drain;
    bool alternate;
};
// Indexed directly by the mode, from GpioModeInput to GpioModeAnalog; the rows must stay in that
// order.
constexpr GpioPlainMode gpio_plain_modes[] = {
    {0, false, false}, // GpioModeInput
    {1, false, false}, // GpioModeOutputPushPull
    {1, true, false},  // GpioModeOutputOpenDrain
    {2, false, true},  // GpioModeAltFunctionPushPull
    {2, true, true},   // GpioModeAltFunctionOpenDrain
    {3, false, false}, // GpioModeAnalog
};

// Sets the pull in the port and its mirror in the power controller. Each case writes both the
// pull-up and pull-down bit, so a change of direction leaves no old pull behind.
void gpio_configure_pull(GPIO_TypeDef* port, uint32_t port_index, uint32_t line, GpioPull pull) {
    PWR_PullPair& pwr_pull = PWR->PULL[port_index];
    const uint32_t bit = 1u << line;
    switch (pull) {
    case GpioPullNo:
        gpio_field_write(port->PUPDR, line, 2, 0);
        pwr_pull.PUCR &= ~bit;
        pwr_pull.PDCR &= ~bit;
        break;
    case GpioPullUp:
        gpio_field_write(port->PUPDR, line, 2, 1);
        pwr_pull.PUCR |= bit;
        pwr_pull.PDCR &= ~bit;
        break;
    case GpioPullDown:
        gpio_field_write(port->PUPDR, line, 2, 2);
        pwr_pull.PUCR &= ~bit;
        pwr_pull.PDCR |= bit;
        break;
    default: opal_crash("Incorrect GpioPull");
    }
}

// Makes the pin an input, routes its line to this port and adds the edges. It does not unmask the
// interrupt in IMR1; opal_hal_gpio_add_int_callback or opal_hal_gpio_enable_int_callback does
// that.
void gpio_configure_exti(GPIO_TypeDef* port, uint32_t port_index, uint32_t line, GpioMode mode) {
    const GpioExtiMode& exti = gpio_exti_modes[mode - GpioModeInterruptRise];
    const uint32_t bit = 1u << line;
    gpio_field_write(port->MODER, line, 2, 0);
    gpio_field_write(EXTI->EXTICR[line / 4u], line % 4u, EXTI_EXTICR_FIELD_BITS, port_index);
    if (exti.event) EXTI->EMR1 |= bit;
    if (exti.rise) EXTI->RTSR1 |= bit;
    if (exti.fall) EXTI->FTSR1 |= bit;
}

void gpio_configure_plain(GPIO_TypeDef* port, uint32_t port_index, uint32_t line, GpioMode mode, GpioAltFn alt_fn) {
    const uint32_t bit = 1u << line;
    // Only the port that owns the line may disarm it. If PA5 is armed and PB5 becomes an output,
    // the line still belongs to port 0, not 1, and PA5 keeps its interrupt.
    if (exti_line_port(line) == port_index && (EXTI->IMR1 & bit)) {
        // The line is masked first, then its pending edges are dropped and its triggers removed.
        // The callback stays in its slot.
        EXTI->IMR1 &= ~bit;
        EXTI->RPR1 = bit;
        EXTI->FPR1 = bit;
        EXTI->RTSR1 &= ~bit;
        EXTI->FTSR1 &= ~bit;
    }
    const GpioPlainMode& plain = gpio_plain_modes[mode];
    if (plain.alternate) gpio_field_write(port->AFR[line / 8u], line % 8u, 4, uint32_t(alt_fn) & 0xFu);
    if (mode != GpioModeInput && mode != GpioModeAnalog) {
        if (plain.open_drain) {
            port->OTYPER |= bit;
        } else {
            port->OTYPER &= ~bit;
        }
    }
    // The mode comes last, so the pin starts to drive with its alternate function and output type
    // already chosen.
    gpio_field_write(port->MODER, line, 2, plain.moder);
}

// Rising and falling edges have separate pending bits, so the callback runs twice if both are set.
// Each bit is cleared by writing 1, even when no callback is registered; otherwise the interrupt
// would fire again without end.
void gpio_exti_dispatch(uint32_t line) {
    const uint32_t bit = 1u << line;
    const GpioInterrupt& slot = gpio_interrupt[line];
    if (EXTI->RPR1 & bit) {
        if (slot.callback) slot.callback(slot.context);
        EXTI->RPR1 = bit;
    }
    if (EXTI->FPR1 & bit) {
        if (slot.callback) slot.callback(slot.context);
        EXTI->FPR1 = bit;
    }
}

} // namespace

// The critical section covers the whole configuration, because the port, EXTI and power registers
// are shared with other pins and changed by read and write back.
void opal_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    OPAL_CRITICAL_ENTER();
    // A null pin becomes index -1, which fails the check below before pin->pin is read.
    const int port_index = pin ? gpio_port_index(pin->port) : -1;
    opal_check(port_index >= 0 && gpio_mask_has_one_bit(pin->pin), "Invalid argument");
    GPIO_TypeDef* port = pin->port;
    const uint32_t line = gpio_line(pin->pin);

    // A speed above the highest one is not an error: the pin keeps its present speed.
    if (speed <= GpioSpeedVeryHigh) gpio_field_write(port->OSPEEDR, line, 2, speed);
    gpio_configure_pull(port, uint32_t(port_index), line, pull);
    if (mode >= GpioModeInterruptRise && mode <= GpioModeEventRiseFall) {
        gpio_configure_exti(port, uint32_t(port_index), line, mode);
    } else if (mode <= GpioModeAnalog) {
        gpio_configure_plain(port, uint32_t(port_index), line, mode, alt_fn);
    } else {
        opal_crash("Incorrect GpioMode");
    }
    OPAL_CRITICAL_EXIT();
}

void opal_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    // These two modes need a function number, which this call cannot pass on;
    // opal_hal_gpio_init_ex takes it.
    opal_check(mode != GpioModeAltFunctionPushPull && mode != GpioModeAltFunctionOpenDrain);
    opal_hal_gpio_init_ex(pin, mode, pull, speed, GpioAltFnUnused);
}

void opal_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode) {
    opal_hal_gpio_init(pin, mode, GpioPullNo, GpioSpeedLow);
}

void opal_hal_gpio_add_int_callback(const GpioPin* pin, GpioExtiCallback callback, void* context) {
    opal_check(pin != nullptr && callback != nullptr);
    const uint32_t line = gpio_line(pin->pin);
    OPAL_CRITICAL_ENTER();
    GpioInterrupt& slot = gpio_interrupt[line];
    // Each line takes one callback, whatever the port: with one registered for PA5, adding one for
    // PB5 fails here.
    opal_check(slot.callback == nullptr);
    slot.callback = callback;
    slot.context = context;
    // Unmasked only after callback and context are stored, so the first interrupt finds a complete
    // slot.
    EXTI->IMR1 |= 1u << line;
    OPAL_CRITICAL_EXIT();
}

void opal_hal_gpio_enable_int_callback(const GpioPin* pin) {
    opal_check(pin != nullptr);
    OPAL_CRITICAL_ENTER();
    // Bit n of IMR1 belongs to line n, so the pin mask is used as it stands, without a line
    // number.
    EXTI->IMR1 |= uint32_t(pin->pin);
    OPAL_CRITICAL_EXIT();
}

// Only masks the line. Callback, port routing and triggers stay, so
// opal_hal_gpio_enable_int_callback can resume it.
void opal_hal_gpio_disable_int_callback(const GpioPin* pin) {
    opal_check(pin != nullptr);
    OPAL_CRITICAL_ENTER();
    EXTI->IMR1 &= ~uint32_t(pin->pin);
    OPAL_CRITICAL_EXIT();
}

// The number is pasted into the handler's name, so it must be a plain literal. C linkage keeps
// that name unmangled, so that it can match an interrupt vector entry by name.
#define OPAL_HAL_GPIO_EXTI_VECTOR(line) \
    extern "C" void EXTI##line##_IRQHandler(void) { gpio_exti_dispatch(line); }

OPAL_HAL_GPIO_EXTI_VECTOR(0)
OPAL_HAL_GPIO_EXTI_VECTOR(1)
OPAL_HAL_GPIO_EXTI_VECTOR(2)
OPAL_HAL_GPIO_EXTI_VECTOR(3)
OPAL_HAL_GPIO_EXTI_VECTOR(4)
OPAL_HAL_GPIO_EXTI_VECTOR(5)
OPAL_HAL_GPIO_EXTI_VECTOR(6)
OPAL_HAL_GPIO_EXTI_VECTOR(7)
OPAL_HAL_GPIO_EXTI_VECTOR(8)
OPAL_HAL_GPIO_EXTI_VECTOR(9)
OPAL_HAL_GPIO_EXTI_VECTOR(10)
OPAL_HAL_GPIO_EXTI_VECTOR(11)
OPAL_HAL_GPIO_EXTI_VECTOR(12)
OPAL_HAL_GPIO_EXTI_VECTOR(13)
OPAL_HAL_GPIO_EXTI_VECTOR(14)
OPAL_HAL_GPIO_EXTI_VECTOR(15)
