// The vector table and the reset entry.
//
// The table is indexed by exception number: 0 the initial stack pointer,
// 1 reset, 2-15 the core exceptions, 16 + n device interrupt n. Vectors
// without a handler of their own go to the default handler. On the device
// the table is placed in .isr_vector at the start of the image.

#include <stdint.h>

#include "opal_hal/regs/memory_map.h"
#include "opal_hal/regs/stm32u5_irqn.h"

#if defined(BRAMBLE_DEVICE)
#include "opal_hal/regs/core_cm33.h"
#include "opal_hal/regs/rcc.h"
#else
#include "lib/opal/core/check.h"
#endif

extern "C" {

// An interrupt nobody expects: the device stays here for good; the virtual
// device stops with a crash so a test sees it at once.
void Default_Handler(void) {
#if defined(BRAMBLE_DEVICE)
    for (;;) {}
#else
    opal_crash("Unhandled interrupt");
#endif
}

#define OPAL_WEAK_DEFAULT __attribute__((weak, alias("Default_Handler")))

void NMI_Handler(void) OPAL_WEAK_DEFAULT;
void HardFault_Handler(void) OPAL_WEAK_DEFAULT;
void MemManage_Handler(void) OPAL_WEAK_DEFAULT;
void BusFault_Handler(void) OPAL_WEAK_DEFAULT;
void UsageFault_Handler(void) OPAL_WEAK_DEFAULT;
void SVC_Handler(void) OPAL_WEAK_DEFAULT;
void DebugMon_Handler(void) OPAL_WEAK_DEFAULT;
void PendSV_Handler(void) OPAL_WEAK_DEFAULT;
void OpalSysTick_Handler(void) OPAL_WEAK_DEFAULT;
void TAMP_IRQHandler(void) OPAL_WEAK_DEFAULT;
void RCC_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI0_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI1_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI2_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI3_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI4_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI5_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI6_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI7_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI8_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI9_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI10_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI11_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI12_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI13_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI14_IRQHandler(void) OPAL_WEAK_DEFAULT;
void EXTI15_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel0_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel1_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel2_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel3_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel4_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel5_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel6_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel7_IRQHandler(void) OPAL_WEAK_DEFAULT;
void TIM5_IRQHandler(void) OPAL_WEAK_DEFAULT;
void USART1_IRQHandler(void) OPAL_WEAK_DEFAULT;
void USART2_IRQHandler(void) OPAL_WEAK_DEFAULT;
void USART3_IRQHandler(void) OPAL_WEAK_DEFAULT;
void UART4_IRQHandler(void) OPAL_WEAK_DEFAULT;
void UART5_IRQHandler(void) OPAL_WEAK_DEFAULT;
void LPUART1_IRQHandler(void) OPAL_WEAK_DEFAULT;
void LPTIM1_IRQHandler(void) OPAL_WEAK_DEFAULT;
void LPTIM2_IRQHandler(void) OPAL_WEAK_DEFAULT;
void OTG_HS_IRQHandler(void) OPAL_WEAK_DEFAULT;
void SDMMC1_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel8_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel9_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel10_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel11_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel12_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel13_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel14_IRQHandler(void) OPAL_WEAK_DEFAULT;
void GPDMA1_Channel15_IRQHandler(void) OPAL_WEAK_DEFAULT;
void FPU_IRQHandler(void) OPAL_WEAK_DEFAULT;
void LPTIM3_IRQHandler(void) OPAL_WEAK_DEFAULT;
void UCPD1_IRQHandler(void) OPAL_WEAK_DEFAULT;
void LPTIM4_IRQHandler(void) OPAL_WEAK_DEFAULT;
void LPDMA1_Channel0_IRQHandler(void) OPAL_WEAK_DEFAULT;
void LPDMA1_Channel1_IRQHandler(void) OPAL_WEAK_DEFAULT;
void LPDMA1_Channel2_IRQHandler(void) OPAL_WEAK_DEFAULT;
void LPDMA1_Channel3_IRQHandler(void) OPAL_WEAK_DEFAULT;
void DMA2D_IRQHandler(void) OPAL_WEAK_DEFAULT;
void USART6_IRQHandler(void) OPAL_WEAK_DEFAULT;

#if defined(BRAMBLE_DEVICE)
int main(void);

// From the linker script (src/bramble-updater.ld).
extern uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[];
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

namespace {

constexpr uint32_t kCpacrCp10Cp11Full = 0xFu << 20;
// The clock controller's reset values: MSIS (4 MHz) and MSIK on and ready,
// every other oscillator and PLL off; both MSI ranges 4 MHz.
constexpr uint32_t kRccCrReset = 0x00000035u;
constexpr uint32_t kRccIcscr1Reset = 0x44000000u;

// Back to the reset clock, whatever the earlier boot stage left running:
// MSIS must run and drive the system clock before the PLL and the
// oscillators can be switched off, and a PLL's configuration may change only
// while it is off.
void rcc_reset_defaults() {
    RCC->CR |= RCC_CR_MSISON;
    while ((RCC->CR & RCC_CR_MSISRDY) == 0) {}
    RCC->CFGR1 &= ~RCC_CFGR1_SW_Msk;
    while ((RCC->CFGR1 & RCC_CFGR1_SWS_Msk) != 0) {}
    RCC->CR = kRccCrReset;
    while ((RCC->CR & RCC_CR_PLL1RDY) != 0) {}
    RCC->ICSCR1 = kRccIcscr1Reset;
    RCC->CFGR1 = 0;
    RCC->CFGR2 = 0;
    RCC->CFGR3 = 0;
    RCC->PLL1CFGR = 0;
    RCC->CIER = 0;
}

void run_constructors(void (**begin)(void), void (**end)(void)) {
    for (; begin < end; begin++) (*begin)();
}

} // namespace

// The reset code after the main stack is set: full FPU access, the clock
// controller at its reset defaults, the vector table at the start of SRAM,
// the data and zero sections, the static constructors, then main.
extern "C" [[noreturn]] __attribute__((used)) void bramble_reset_start(void) {
    SCB->CPACR |= kCpacrCp10Cp11Full;
    __DSB();
    __ISB();
    SysTick->CTRL = 0;
    rcc_reset_defaults();
    SCB->VTOR = SRAM1_BASE;
    __DSB();
    __ISB();

    // The image is loaded where it runs, so data needs a copy only when a
    // linker script gives it a load address of its own.
    const uint32_t* src = _sidata;
    if (src != _sdata) {
        for (uint32_t* dst = _sdata; dst < _edata;) *dst++ = *src++;
    }
    for (uint32_t* dst = _sbss; dst < _ebss;) *dst++ = 0;
    run_constructors(__preinit_array_start, __preinit_array_end);
    run_constructors(__init_array_start, __init_array_end);
    main();
    for (;;) {}
}

// Reset entry: interrupts masked (whatever the earlier boot stage left
// pending waits until the start-up code first unmasks them, with this
// image's vector table in place), the main stack at the top of SRAM with its
// limit at the stack's bottom, so an overflow faults instead of running into
// the heap.
extern "C" __attribute__((naked, noreturn)) void Reset_Handler(void) {
    __asm volatile(
        "cpsid i\n"
        "ldr r0, =__main_stack_top__\n"
        "msr msp, r0\n"
        "ldr r0, =__main_stack_bottom__\n"
        "msr msplim, r0\n"
        "b bramble_reset_start\n"
        ".ltorg\n");
}
#define OPAL_RESET_VECTOR Reset_Handler
#define OPAL_STACK_VECTOR reinterpret_cast<void (*)(void)>(uintptr_t(SRAM_END))
#define OPAL_VECTOR_SECTION __attribute__((section(".isr_vector"), used))
#else
#define OPAL_RESET_VECTOR Default_Handler
#define OPAL_STACK_VECTOR nullptr
#define OPAL_VECTOR_SECTION
#endif

extern void (*const g_pfnVectors[16 + STM32U5_IRQ_COUNT])(void);

OPAL_VECTOR_SECTION void (*const g_pfnVectors[16 + STM32U5_IRQ_COUNT])(void) = {
    OPAL_STACK_VECTOR, OPAL_RESET_VECTOR, NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler,
    UsageFault_Handler, nullptr, nullptr, nullptr, nullptr, SVC_Handler, DebugMon_Handler, nullptr, PendSV_Handler,
    OpalSysTick_Handler,
    Default_Handler,             // 0 WWDG
    Default_Handler,             // 1 PVD_PVM
    Default_Handler,             // 2 RTC
    Default_Handler,             // 3 RTC_S
    TAMP_IRQHandler,             // 4
    Default_Handler,             // 5 RAMCFG
    Default_Handler,             // 6 FLASH
    Default_Handler,             // 7 FLASH_S
    Default_Handler,             // 8 GTZC
    RCC_IRQHandler,              // 9
    Default_Handler,             // 10 RCC_S
    EXTI0_IRQHandler,            // 11
    EXTI1_IRQHandler,            // 12
    EXTI2_IRQHandler,            // 13
    EXTI3_IRQHandler,            // 14
    EXTI4_IRQHandler,            // 15
    EXTI5_IRQHandler,            // 16
    EXTI6_IRQHandler,            // 17
    EXTI7_IRQHandler,            // 18
    EXTI8_IRQHandler,            // 19
    EXTI9_IRQHandler,            // 20
    EXTI10_IRQHandler,           // 21
    EXTI11_IRQHandler,           // 22
    EXTI12_IRQHandler,           // 23
    EXTI13_IRQHandler,           // 24
    EXTI14_IRQHandler,           // 25
    EXTI15_IRQHandler,           // 26
    Default_Handler,             // 27 IWDG
    Default_Handler,             // 28 SAES
    GPDMA1_Channel0_IRQHandler,  // 29
    GPDMA1_Channel1_IRQHandler,  // 30
    GPDMA1_Channel2_IRQHandler,  // 31
    GPDMA1_Channel3_IRQHandler,  // 32
    GPDMA1_Channel4_IRQHandler,  // 33
    GPDMA1_Channel5_IRQHandler,  // 34
    GPDMA1_Channel6_IRQHandler,  // 35
    GPDMA1_Channel7_IRQHandler,  // 36
    Default_Handler,             // 37 ADC1
    Default_Handler,             // 38 DAC1
    Default_Handler,             // 39 FDCAN1_IT0
    Default_Handler,             // 40 FDCAN1_IT1
    Default_Handler,             // 41 TIM1_BRK
    Default_Handler,             // 42 TIM1_UP
    Default_Handler,             // 43 TIM1_TRG_COM
    Default_Handler,             // 44 TIM1_CC
    Default_Handler,             // 45 TIM2
    Default_Handler,             // 46 TIM3
    Default_Handler,             // 47 TIM4
    TIM5_IRQHandler,             // 48
    Default_Handler,             // 49 TIM6
    Default_Handler,             // 50 TIM7
    Default_Handler,             // 51 TIM8_BRK
    Default_Handler,             // 52 TIM8_UP
    Default_Handler,             // 53 TIM8_TRG_COM
    Default_Handler,             // 54 TIM8_CC
    Default_Handler,             // 55 I2C1_EV
    Default_Handler,             // 56 I2C1_ER
    Default_Handler,             // 57 I2C2_EV
    Default_Handler,             // 58 I2C2_ER
    Default_Handler,             // 59 SPI1
    Default_Handler,             // 60 SPI2
    USART1_IRQHandler,           // 61
    USART2_IRQHandler,           // 62
    USART3_IRQHandler,           // 63
    UART4_IRQHandler,            // 64
    UART5_IRQHandler,            // 65
    LPUART1_IRQHandler,          // 66
    LPTIM1_IRQHandler,           // 67
    LPTIM2_IRQHandler,           // 68
    Default_Handler,             // 69 TIM15
    Default_Handler,             // 70 TIM16
    Default_Handler,             // 71 TIM17
    Default_Handler,             // 72 COMP
    OTG_HS_IRQHandler,           // 73
    Default_Handler,             // 74 CRS
    Default_Handler,             // 75 FMC
    Default_Handler,             // 76 OCTOSPI1
    Default_Handler,             // 77 PWR_S3WU
    SDMMC1_IRQHandler,           // 78
    Default_Handler,             // 79 SDMMC2
    GPDMA1_Channel8_IRQHandler,  // 80
    GPDMA1_Channel9_IRQHandler,  // 81
    GPDMA1_Channel10_IRQHandler, // 82
    GPDMA1_Channel11_IRQHandler, // 83
    GPDMA1_Channel12_IRQHandler, // 84
    GPDMA1_Channel13_IRQHandler, // 85
    GPDMA1_Channel14_IRQHandler, // 86
    GPDMA1_Channel15_IRQHandler, // 87
    Default_Handler,             // 88 I2C3_EV
    Default_Handler,             // 89 I2C3_ER
    Default_Handler,             // 90 SAI1
    Default_Handler,             // 91 SAI2
    Default_Handler,             // 92 TSC
    Default_Handler,             // 93 AES
    Default_Handler,             // 94 RNG
    FPU_IRQHandler,              // 95
    Default_Handler,             // 96 HASH
    Default_Handler,             // 97 PKA
    LPTIM3_IRQHandler,           // 98
    Default_Handler,             // 99 SPI3
    Default_Handler,             // 100 I2C4_ER
    Default_Handler,             // 101 I2C4_EV
    Default_Handler,             // 102 MDF1_FLT0
    Default_Handler,             // 103 MDF1_FLT1
    Default_Handler,             // 104 MDF1_FLT2
    Default_Handler,             // 105 MDF1_FLT3
    UCPD1_IRQHandler,            // 106
    Default_Handler,             // 107 ICACHE
    Default_Handler,             // 108 OTFDEC1
    Default_Handler,             // 109 OTFDEC2
    LPTIM4_IRQHandler,           // 110
    Default_Handler,             // 111 DCACHE1
    Default_Handler,             // 112 ADF1
    Default_Handler,             // 113 ADC4
    LPDMA1_Channel0_IRQHandler,  // 114
    LPDMA1_Channel1_IRQHandler,  // 115
    LPDMA1_Channel2_IRQHandler,  // 116
    LPDMA1_Channel3_IRQHandler,  // 117
    DMA2D_IRQHandler,            // 118
    Default_Handler,             // 119 DCMI_PSSI
    Default_Handler,             // 120 OCTOSPI2
    Default_Handler,             // 121 MDF1_FLT4
    Default_Handler,             // 122 MDF1_FLT5
    Default_Handler,             // 123 CORDIC
    Default_Handler,             // 124 FMAC
    Default_Handler,             // 125 LSECSSD
    USART6_IRQHandler,           // 126
    Default_Handler,             // 127 I2C5_ER
    Default_Handler,             // 128 I2C5_EV
    Default_Handler,             // 129 I2C6_ER
    Default_Handler,             // 130 I2C6_EV
    Default_Handler,             // 131 HSPI1
};

} // extern "C"
