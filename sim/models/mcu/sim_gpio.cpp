// GPIO and EXTI model. See sim_gpio.h for the method.

#include "sim/models/mcu/sim_gpio.h"

#include <cstddef>
#include <vector>

#include "opal_hal/regs/exti.h"
#include "opal_hal/regs/gpio.h"
#include "opal_hal/regs/stm32u5_irqn.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"
#include "sim/models/mcu/sim_mcu.h"

namespace {

// Models GPIO and EXTI at register level through the hooks in gpio_ops and exti_ops. A pin's level
// is worked out on demand from MODER, ODR, PUPDR and the outside drive kept in g_gpio. Changes
// then travel two ways: a register write that alters an output reaches the listeners through
// port_notify_outputs, and a changed input goes through exti_edge to the pending flags and the
// interrupt. sim_gpio_attach installs the hooks and empties the listener list, so other models
// have to register after it.
constexpr uint32_t port_count = GPIO_PORT_COUNT;

struct Listener {
    uint32_t port;
    uint32_t pin;
    SimGpioListener fn;
    void* context;
};

// A bit in `outside` counts only while the same bit in `driven` is set; releasing a pin leaves its
// old level behind there.
struct PortModel {
    uint32_t driven = 0;  // pins driven from outside
    uint32_t outside = 0; // their levels
};

// A system reset clears `last_output` but keeps the outside drives and the listeners, which belong
// to the world around the chip.
struct GpioModel {
    PortModel ports[port_count];
    uint32_t last_output[port_count] = {}; // what each port put out, per pin
    std::vector<Listener> listeners;
};
GpioModel g_gpio;

GPIO_TypeDef* gpio_port(uint32_t index) {
    static GPIO_TypeDef* const ports[port_count] = {
        GPIOA, GPIOB, GPIOC, GPIOD, GPIOE, GPIOF, GPIOG, GPIOH, GPIOI, GPIOJ};
    return ports[index];
}

// Gives the stored value, not what the firmware would read: IDR, for one, is computed in gpio_read
// and not kept in storage.
uint32_t raw(OpalReg32& reg) { return *reg.raw(); }

// Two bits per pin: pin 5 sits in bits 10 and 11.
uint32_t pin_mode(uint32_t port, uint32_t pin) { return (raw(gpio_port(port)->MODER) >> (2 * pin)) & 3u; }

// The level the outside world sees on an undriven input: its pull.
bool pin_floating_level(uint32_t port, uint32_t pin) { return ((raw(gpio_port(port)->PUPDR) >> (2 * pin)) & 3u) == 1; }

bool pin_outside_level(uint32_t port, uint32_t pin) {
    const PortModel& p = g_gpio.ports[port];
    if (p.driven & (1u << pin)) return (p.outside >> pin) & 1u;
    return pin_floating_level(port, pin);
}

// An output shows its own latch even when driven from outside; alternate and analog pins fall
// through to the outside level.
bool pin_level(uint32_t port, uint32_t pin) {
    if (pin_mode(port, pin) == 1) return (raw(gpio_port(port)->ODR) >> pin) & 1u;
    return pin_outside_level(port, pin);
}

uint32_t port_idr(uint32_t port) {
    uint32_t value = 0;
    for (uint32_t pin = 0; pin < 16; pin++) {
        // Analog pins read 0.
        if (pin_mode(port, pin) != 3 && pin_level(port, pin)) value |= 1u << pin;
    }
    return value;
}

// Tells the listeners about pins whose output changed.
void port_notify_outputs(uint32_t port) {
    uint32_t now = 0;
    for (uint32_t pin = 0; pin < 16; pin++) {
        // Only output pins count, so a pin that leaves output mode with its latch high is reported
        // as going low.
        if (pin_mode(port, pin) == 1 && ((raw(gpio_port(port)->ODR) >> pin) & 1u)) now |= 1u << pin;
    }
    const uint32_t changed = now ^ g_gpio.last_output[port];
    // Stored before the callbacks, so a listener that writes this port again does not get the same
    // change reported twice.
    g_gpio.last_output[port] = now;
    if (!changed) return;
    // A callback must not call sim_gpio_listen, because growing the vector would invalidate this
    // loop.
    for (const Listener& l : g_gpio.listeners) {
        if (l.port == port && (changed & (1u << l.pin))) l.fn(l.context, port, l.pin, (now >> l.pin) & 1u);
    }
}

uint32_t exti_line_port(uint32_t line) { return (raw(EXTI->EXTICR[line / 4]) >> (8 * (line % 4))) & 0xFFu; }

// `lines` limits the check to what just changed, so older pending lines are not raised again.
void exti_raise_if_unmasked(uint32_t lines) {
    const uint32_t pending = (raw(EXTI->RPR1) | raw(EXTI->FPR1)) & raw(EXTI->IMR1) & lines;
    for (uint32_t line = 0; line < 16; line++) {
        if (pending & (1u << line)) sim_irq_set_pending(EXTI0_IRQn + int(line));
    }
}

// An edge seen by an input pin.
void exti_edge(uint32_t port, uint32_t pin, bool rising) {
    if (pin_mode(port, pin) != 0 || exti_line_port(pin) != port) return;
    const uint32_t bit = 1u << pin;
    if (rising && (raw(EXTI->RTSR1) & bit)) {
        *EXTI->RPR1.raw() = raw(EXTI->RPR1) | bit;
    } else if (!rising && (raw(EXTI->FTSR1) & bit)) {
        *EXTI->FPR1.raw() = raw(EXTI->FPR1) | bit;
    } else {
        // Without an enabled trigger nothing new is pending, and an older flag must not raise the
        // interrupt again.
        return;
    }
    // On a masked line the flag stays set and takes effect when IMR1 unmasks it.
    exti_raise_if_unmasked(bit);
}

// The model pointer of a port block is its port index.
uint32_t gpio_read(void* model, uint32_t offset, volatile uint32_t* backing) {
    const uint32_t port = uint32_t(reinterpret_cast<uintptr_t>(model));
    switch (offset) {
    case offsetof(GPIO_TypeDef, IDR): return port_idr(port);
    case offsetof(GPIO_TypeDef, BSRR):
    case offsetof(GPIO_TypeDef, BRR): return 0;
    default: return *backing;
    }
}

void gpio_write(void* model, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    const uint32_t port = uint32_t(reinterpret_cast<uintptr_t>(model));
    GPIO_TypeDef* regs = gpio_port(port);
    switch (offset) {
    case offsetof(GPIO_TypeDef, IDR): sim_mcu_fault("GPIO", "IDR of port %c written", char('A' + port)); return;
    case offsetof(GPIO_TypeDef, BSRR): {
        const uint32_t set = value & 0xFFFFu;
        const uint32_t reset = value >> 16;
        // Set wins when a pin is named in both halves.
        *regs->ODR.raw() = (raw(regs->ODR) & ~reset) | set;
        break;
    }
    case offsetof(GPIO_TypeDef, BRR): *regs->ODR.raw() = raw(regs->ODR) & ~(value & 0xFFFFu); break;
    default: {
        // An input whose outside level differs from what it read as an
        // output sees an edge when it turns into an input.
        uint32_t before[16];
        for (uint32_t pin = 0; pin < 16; pin++) before[pin] = pin_level(port, pin);
        *backing = value;
        for (uint32_t pin = 0; pin < 16; pin++) {
            const bool after = pin_level(port, pin);
            if (after != bool(before[pin]) && pin_mode(port, pin) == 0) exti_edge(port, pin, after);
        }
        break;
    }
    }
    port_notify_outputs(port);
}

void exti_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    switch (offset) {
    case offsetof(EXTI_TypeDef, RPR1):
    case offsetof(EXTI_TypeDef, FPR1):
        *backing = *backing & ~value; // write 1 to clear
        break;
    case offsetof(EXTI_TypeDef, IMR1): {
        const uint32_t unmasked = value & ~*backing;
        *backing = value;
        exti_raise_if_unmasked(unmasked);
        break;
    }
    case offsetof(EXTI_TypeDef, SWIER1): {
        *EXTI->RPR1.raw() = raw(EXTI->RPR1) | (value & 0xFFFFu);
        exti_raise_if_unmasked(value);
        break;
    }
    default: *backing = value; break;
    }
}

constexpr SimRegOps gpio_ops = {gpio_read, gpio_write};
constexpr SimRegOps exti_ops = {nullptr, exti_write};

void check_pin(uint32_t port, uint32_t pin) {
    if (port >= port_count || pin >= 16) sim_mcu_fault("GPIO", "no pin P%c%u", char('A' + port), pin);
}

} // namespace

OPAL_REG_BLOCK_DEFINE(GPIO_TypeDef, GPIOA);
OPAL_REG_BLOCK_DEFINE(GPIO_TypeDef, GPIOB);
OPAL_REG_BLOCK_DEFINE(GPIO_TypeDef, GPIOC);
OPAL_REG_BLOCK_DEFINE(GPIO_TypeDef, GPIOD);
OPAL_REG_BLOCK_DEFINE(GPIO_TypeDef, GPIOE);
OPAL_REG_BLOCK_DEFINE(GPIO_TypeDef, GPIOF);
OPAL_REG_BLOCK_DEFINE(GPIO_TypeDef, GPIOG);
OPAL_REG_BLOCK_DEFINE(GPIO_TypeDef, GPIOH);
OPAL_REG_BLOCK_DEFINE(GPIO_TypeDef, GPIOI);
OPAL_REG_BLOCK_DEFINE(GPIO_TypeDef, GPIOJ);
OPAL_REG_BLOCK_DEFINE(EXTI_TypeDef, EXTI);

void sim_gpio_attach() {
    for (uint32_t port = 0; port < port_count; port++) {
        sim_regs_attach(gpio_port(port), sizeof(GPIO_TypeDef), &gpio_ops, reinterpret_cast<void*>(uintptr_t(port)));
    }
    sim_regs_attach(EXTI, sizeof(EXTI_TypeDef), &exti_ops, nullptr);
    g_gpio.listeners.clear();
    sim_gpio_system_reset();
}

void sim_gpio_system_reset() {
    for (uint32_t port = 0; port < port_count; port++) {
        GPIO_TypeDef* regs = gpio_port(port);
        // Clearing raw storage bypasses gpio_write, which would report a fault at IDR.
        for (OpalReg32* r = reinterpret_cast<OpalReg32*>(regs); r < reinterpret_cast<OpalReg32*>(regs + 1); r++) {
            *r->raw() = 0;
        }
        // Every pin starts analog.
        *regs->MODER.raw() = 0xFFFFFFFFu;
        g_gpio.last_output[port] = 0;
    }
    for (OpalReg32* r = reinterpret_cast<OpalReg32*>(EXTI); r < reinterpret_cast<OpalReg32*>(EXTI + 1); r++) {
        *r->raw() = 0;
    }
}

// Comparing the level before and after means that driving a pulled-up input high makes no edge,
// and neither does driving a pin in output mode.
void sim_gpio_drive(uint32_t port, uint32_t pin, bool level) {
    check_pin(port, pin);
    const bool before = pin_level(port, pin);
    PortModel& p = g_gpio.ports[port];
    p.driven |= 1u << pin;
    p.outside = level ? (p.outside | (1u << pin)) : (p.outside & ~(1u << pin));
    const bool after = pin_level(port, pin);
    if (before != after) exti_edge(port, pin, after);
}

// Letting go can itself be an edge: an input held low with its pull-up on rises here.
void sim_gpio_release(uint32_t port, uint32_t pin) {
    check_pin(port, pin);
    const bool before = pin_level(port, pin);
    g_gpio.ports[port].driven &= ~(1u << pin);
    const bool after = pin_level(port, pin);
    if (before != after) exti_edge(port, pin, after);
}

bool sim_gpio_level(uint32_t port, uint32_t pin) {
    check_pin(port, pin);
    return pin_level(port, pin);
}

uint32_t sim_gpio_mode(uint32_t port, uint32_t pin) {
    check_pin(port, pin);
    return pin_mode(port, pin);
}

// The listener is not told the current level, only later changes. `context` is kept as a bare
// pointer and must stay valid until the next attach; registering twice means being called twice.
void sim_gpio_listen(uint32_t port, uint32_t pin, SimGpioListener listener, void* context) {
    check_pin(port, pin);
    g_gpio.listeners.push_back(Listener{port, pin, listener, context});
}
