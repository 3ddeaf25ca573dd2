// Peripheral clock gating over the RCC enable and reset register pairs.

#include "opal_hal_bus.h"

#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "opal_hal/regs/rcc.h"

// One mask per value, grouped by register pair in value order.
const uint32_t opal_hal_bus[OpalHalBusMAX] = {
    0x00000000u, // AHB1_GRP1
    0x00000001u, // GPDMA1
    0x00000002u, // CORDIC
    0x00000004u, // FMAC
    0x00000008u, // MDF1
    0x00000100u, // FLASH
    0x00001000u, // CRC
    0x00010000u, // TSC
    0x00020000u, // RAMCFG
    0x00040000u, // DMA2D
    0x01000000u, // GTZC1
    0x10000000u, // BKPSRAM
    0x20000000u, // ICACHE1
    0x40000000u, // DCACHE1
    0x80000000u, // SRAM1
    0x00000000u, // AHB2_GRP1
    0x00000001u, // GPIOA
    0x00000002u, // GPIOB
    0x00000004u, // GPIOC
    0x00000008u, // GPIOD
    0x00000010u, // GPIOE
    0x00000020u, // GPIOF
    0x00000040u, // GPIOG
    0x00000080u, // GPIOH
    0x00000100u, // GPIOI
    0x00000200u, // GPIOJ
    0x00000400u, // ADC12
    0x00001000u, // DCMI_PSSI
    0x00004000u, // OTG_HS
    0x00004000u, // USBHS
    0x00008000u, // USBPHY
    0x00040000u, // RNG
    0x00000000u, // PKA
    0x00200000u, // OCTOSPIM
    0x00000000u, // OTFDEC1
    0x08000000u, // SDMMC1
    0x10000000u, // SDMMC2
    0x40000000u, // SRAM2
    0x80000000u, // SRAM3
    0x00000000u, // AHB3_GRP1
    0x00000001u, // LPGPIO1
    0x00000004u, // PWR
    0x00000020u, // ADC4
    0x00000040u, // DAC1
    0x00000200u, // LPDMA1
    0x00000400u, // ADF1
    0x00001000u, // GTZC2
    0x80000000u, // SRAM4
    0x00000000u, // AHB2_GRP2
    0x00000001u, // FSMC
    0x00000010u, // OCTOSPI1
    0x00000100u, // OCTOSPI2
    0x00001000u, // HSPI1
    0x80000000u, // SRAM5
    0xFFFFFFFFu, // APB1_GRP1
    0x00000001u, // TIM2
    0x00000002u, // TIM3
    0x00000004u, // TIM4
    0x00000008u, // TIM5
    0x00000010u, // TIM6
    0x00000020u, // TIM7
    0x00000800u, // WWDG
    0x00004000u, // SPI2
    0x00020000u, // USART2
    0x00040000u, // USART3
    0x00080000u, // UART4
    0x00100000u, // UART5
    0x00200000u, // I2C1
    0x00400000u, // I2C2
    0x01000000u, // CRS
    0x02000000u, // USART6
    0xFFFFFFFFu, // APB1_GRP2
    0x00000002u, // I2C4
    0x00000020u, // LPTIM2
    0x00000200u, // FDCAN1
    0x00800000u, // UCPD1
    0x00000040u, // I2C5
    0x00000080u, // I2C6
    0x00000000u, // APB2_GRP1
    0x00000800u, // TIM1
    0x00001000u, // SPI1
    0x00002000u, // TIM8
    0x00004000u, // USART1
    0x00010000u, // TIM15
    0x00020000u, // TIM16
    0x00040000u, // TIM17
    0x00200000u, // SAI1
    0x00400000u, // SAI2
    0xFFFFFFFFu, // APB3_GRP1
    0x00000002u, // SYSCFG
    0x00000020u, // SPI3
    0x00000040u, // LPUART1
    0x00000080u, // I2C3
    0x00000800u, // LPTIM1
    0x00001000u, // LPTIM3
    0x00002000u, // LPTIM4
    0x00004000u, // OPAMP
    0x00008000u, // COMP
    0x00100000u, // VREF
    0x00200000u, // RTCAPB
};

namespace {

struct BusRegisters {
    OpalHalBus first; // first value of the group
    OpalReg32* enable;
    OpalReg32* reset;
    bool apb;
};

// Groups in value order; a value belongs to the last group starting at or before it.
BusRegisters bus_groups[] = {
    {OpalHalBusAHB1_GRP1, &RCC->AHB1ENR, &RCC->AHB1RSTR, false},
    {OpalHalBusAHB2_GRP1, &RCC->AHB2ENR1, &RCC->AHB2RSTR1, false},
    {OpalHalBusAHB3_GRP1, &RCC->AHB3ENR, &RCC->AHB3RSTR, false},
    {OpalHalBusAHB2_GRP2, &RCC->AHB2ENR2, &RCC->AHB2RSTR2, false},
    {OpalHalBusAPB1_GRP1, &RCC->APB1ENR1, &RCC->APB1RSTR1, true},
    {OpalHalBusAPB1_GRP2, &RCC->APB1ENR2, &RCC->APB1RSTR2, true},
    {OpalHalBusAPB2_GRP1, &RCC->APB2ENR, &RCC->APB2RSTR, true},
    {OpalHalBusAPB3_GRP1, &RCC->APB3ENR, &RCC->APB3RSTR, true},
};

const BusRegisters& bus_registers(OpalHalBus bus) {
    const BusRegisters* found = &bus_groups[0];
    for (const BusRegisters& group : bus_groups) {
        if (bus >= group.first) found = &group;
    }
    return *found;
}

// An APB peripheral that is on: every bit enabled, none in reset.
bool bus_apb_is_running(const BusRegisters& regs, uint32_t mask) {
    return (uint32_t(*regs.enable) & mask) == mask && (uint32_t(*regs.reset) & mask) == 0;
}

// An APB peripheral that is off: no bit enabled, every bit in reset.
bool bus_apb_is_held(const BusRegisters& regs, uint32_t mask) {
    return (uint32_t(*regs.enable) & mask) == 0 && (uint32_t(*regs.reset) & mask) == mask;
}

// Every APB register pair set to `enable` and `reset` (reset first).
void bus_set_apb_all(uint32_t enable, uint32_t reset) {
    OPAL_CRITICAL_ENTER();
    for (const BusRegisters& group : bus_groups) {
        if (!group.apb) continue;
        *group.reset = reset;
        *group.enable = enable;
    }
    OPAL_CRITICAL_EXIT();
}

// The common frame of the three gating operations: the value check, the
// empty mask, the critical section and the APB state check `apb_state`.
template <typename Apply>
void bus_operate(OpalHalBus bus, bool (*apb_state)(const BusRegisters&, uint32_t), Apply apply) {
    opal_check(bus < OpalHalBusMAX);
    const uint32_t mask = opal_hal_bus[bus];
    if (mask == 0) return;
    const BusRegisters& regs = bus_registers(bus);
    OPAL_CRITICAL_ENTER();
    if (regs.apb) opal_check(apb_state(regs, mask));
    apply(regs, mask);
    OPAL_CRITICAL_EXIT();
}

} // namespace

void opal_hal_bus_init_early(void) { bus_set_apb_all(0, 0xFFFFFFFFu); }

void opal_hal_bus_deinit_early(void) {
    OPAL_CRITICAL_ENTER();
    for (const BusRegisters& group : bus_groups) {
        if (!group.apb) continue;
        *group.enable = 0xFFFFFFFFu;
        *group.reset = 0;
    }
    OPAL_CRITICAL_EXIT();
}

void opal_hal_bus_enable(OpalHalBus bus) {
    bus_operate(bus, bus_apb_is_held, [](const BusRegisters& regs, uint32_t mask) {
        *regs.enable |= mask;
        // The read-back completes the write before the peripheral is used.
        (void)uint32_t(*regs.enable);
        *regs.reset &= ~mask;
    });
}

void opal_hal_bus_disable(OpalHalBus bus) {
    bus_operate(bus, bus_apb_is_running, [](const BusRegisters& regs, uint32_t mask) {
        *regs.reset |= mask;
        *regs.enable &= ~mask;
    });
}

void opal_hal_bus_reset(OpalHalBus bus) {
    bus_operate(bus, bus_apb_is_running, [](const BusRegisters& regs, uint32_t mask) {
        *regs.reset |= mask;
        *regs.reset &= ~mask;
    });
}
