// Early set-up of the GPIO ports and the external-interrupt vectors.

#include "opal_hal_resources.h"

#include "opal_hal_bus.h"
#include "opal_hal/regs/core_cm33.h"
#include "opal_hal/regs/stm32u5_irqn.h"

namespace {

// Clocks the GPIO ports and opens the external-interrupt vectors; the deinit stops only the clocks
// and leaves the vectors enabled.
constexpr uint32_t exti_priority = 10;

} // namespace

void opal_hal_resources_init_early(void) {
    for (uint32_t port = 0; port < GPIO_PORT_COUNT; port++) {
        // Relies on the port bus ids being consecutive.
        opal_hal_bus_enable(OpalHalBus(OpalHalBusGPIOA + port));
    }
    for (uint32_t line = 0; line < GPIO_EXTI_LINE_COUNT; line++) {
        const IRQn_Type irqn = IRQn_Type(EXTI0_IRQn + line);
        // Set before enabling, so no interrupt runs at the reset priority 0.
        NVIC_SetPriority(irqn, exti_priority);
        NVIC_EnableIRQ(irqn);
    }
}

void opal_hal_resources_deinit_early(void) {
    for (uint32_t port = 0; port < GPIO_PORT_COUNT; port++) {
        opal_hal_bus_disable(OpalHalBus(OpalHalBusGPIOA + port));
    }
}
