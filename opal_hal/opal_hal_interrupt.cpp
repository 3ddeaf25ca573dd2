// Interrupt table, clock-security events and the fault reports.
//
// Slots are written with their interrupt disabled and published by a barrier
// before the interrupt is enabled, so a handler never sees a half-written
// slot. Fault reports go out through the log's raw output (no heap, no
// kernel), then end in the crash report.

#include "opal_hal_interrupt.h"

#include <array>

#include "lib/opal/core/check.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/log.h"
#include "opal_hal_cortex.h"
#include "opal_hal/regs/core_cm33.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/syscfg.h"
#include "opal_hal/regs/stm32u5_irqn.h"

constexpr const char* kTag = "OpalHalInterrupt";

// Indexed by id, not by IRQ number. A null isr marks a free slot, so the zero initialisation
// leaves every id unattached.
OpalHalInterruptISRPair opal_hal_interrupt_isr[OpalHalInterruptIdMax] = {};

namespace {

// IRQ number of each id, in id order.
constexpr std::array<int16_t, OpalHalInterruptIdMax> interrupt_irqn = {
    SDMMC1_IRQn,
    GPDMA1_Channel0_IRQn,
    GPDMA1_Channel1_IRQn,
    GPDMA1_Channel2_IRQn,
    GPDMA1_Channel3_IRQn,
    GPDMA1_Channel4_IRQn,
    GPDMA1_Channel5_IRQn,
    GPDMA1_Channel6_IRQn,
    GPDMA1_Channel7_IRQn,
    GPDMA1_Channel8_IRQn,
    GPDMA1_Channel9_IRQn,
    GPDMA1_Channel10_IRQn,
    GPDMA1_Channel11_IRQn,
    GPDMA1_Channel12_IRQn,
    GPDMA1_Channel13_IRQn,
    GPDMA1_Channel14_IRQn,
    GPDMA1_Channel15_IRQn,
    LPDMA1_Channel0_IRQn,
    LPDMA1_Channel1_IRQn,
    LPDMA1_Channel2_IRQn,
    LPDMA1_Channel3_IRQn,
    DMA2D_IRQn,
    OPAL_HAL_INTERRUPT_NO_IRQ, // GPU2D
    OPAL_HAL_INTERRUPT_NO_IRQ, // GPU2D error
    USART1_IRQn,
    USART2_IRQn,
    USART3_IRQn,
    USART6_IRQn,
    UART4_IRQn,
    UART5_IRQn,
    RCC_IRQn,
    LPUART1_IRQn,
    LPTIM1_IRQn,
    LPTIM2_IRQn,
    LPTIM3_IRQn,
    LPTIM4_IRQn,
    UCPD1_IRQn,
    OTG_HS_IRQn,
};

// Names of the core exceptions (numbers 0-15); null for reserved numbers.
constexpr std::array<const char*, 16> core_exception_names = {
    nullptr,
    nullptr,
    "NMI",
    "HardFault",
    "MemMgmt",
    "BusFault",
    "UsageFault",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "SVC",
    "DebugMon",
    nullptr,
    "PendSV",
    "SysTick",
};

// Names of device interrupts 0-62 (exception numbers 16-78).
constexpr std::array<const char*, 63> device_interrupt_names = {
    "WWDG",
    "PVD_PVM",
    "RTC",
    "RTC_S",
    "TAMP",
    "RAMCFG",
    "FLASH",
    "FLASH_S",
    "GTZC",
    "RCC",
    "RCC_S",
    "EXTI0",
    "EXTI1",
    "EXTI2",
    "EXTI3",
    "EXTI4",
    "EXTI5",
    "EXTI6",
    "EXTI7",
    "EXTI8",
    "EXTI9",
    "EXTI10",
    "EXTI11",
    "EXTI12",
    "EXTI13",
    "EXTI14",
    "EXTI15",
    "IWDG",
    "SAES",
    "GPDMA1_CH0",
    "GPDMA1_CH1",
    "GPDMA1_CH2",
    "GPDMA1_CH3",
    "GPDMA1_CH4",
    "GPDMA1_CH5",
    "GPDMA1_CH6",
    "GPDMA1_CH7",
    "ADC1",
    "DAC1",
    "FDCAN1_IT0",
    "FDCAN1_IT1",
    "TIM1_BRK",
    "TIM1_UP",
    "TIM1_TRG_COM",
    "TIM1_CC",
    "TIM2",
    "TIM3",
    "TIM4",
    "TIM5",
    "TIM6",
    "TIM7",
    "TIM8_BRK",
    "TIM8_UP",
    "TIM8_TRG_COM",
    "TIM8_CC",
    "I2C1_EV",
    "I2C1_ER",
    "I2C2_EV",
    "I2C2_ER",
    "SPI1",
    "SPI2",
    "USART1",
    "USART2",
};

// Configurable Fault Status Register bits.
constexpr uint32_t CFSR_IACCVIOL = 1u << 0;
// CFSR packs three status fields into one word: bits 0-7 for memory faults, 8-15 for bus faults
// and 16 upwards for usage faults. Each fault handler reads the whole word and tests its own
// group.
constexpr uint32_t CFSR_DACCVIOL = 1u << 1;
constexpr uint32_t CFSR_MUNSTKERR = 1u << 3;
constexpr uint32_t CFSR_MSTKERR = 1u << 4;
constexpr uint32_t CFSR_MLSPERR = 1u << 5;
// Set while MMFAR holds the faulting address; without it that register's content means nothing.
// CFSR_BFARVALID plays the same part for BFAR.
constexpr uint32_t CFSR_MMARVALID = 1u << 7;
constexpr uint32_t CFSR_IBUSERR = 1u << 8;
constexpr uint32_t CFSR_PRECISERR = 1u << 9;
constexpr uint32_t CFSR_IMPRECISERR = 1u << 10;
constexpr uint32_t CFSR_UNSTKERR = 1u << 11;
constexpr uint32_t CFSR_STKERR = 1u << 12;
constexpr uint32_t CFSR_LSPERR = 1u << 13;
constexpr uint32_t CFSR_BFARVALID = 1u << 15;
constexpr uint32_t CFSR_UNDEFINSTR = 1u << 16;
constexpr uint32_t CFSR_INVSTATE = 1u << 17;
constexpr uint32_t CFSR_INVPC = 1u << 18;
constexpr uint32_t CFSR_NOCP = 1u << 19;
constexpr uint32_t CFSR_STKOF = 1u << 20;
constexpr uint32_t CFSR_UNALIGNED = 1u << 24;
constexpr uint32_t CFSR_DIVBYZERO = 1u << 25;

constexpr uint32_t SHCSR_MEMFAULTENA = 1u << 16;
constexpr uint32_t SHCSR_BUSFAULTENA = 1u << 17;
constexpr uint32_t SHCSR_USGFAULTENA = 1u << 18;

// One report line and the CFSR bit that triggers it. Several bits can be set at once, and each one
// that matches prints its line.
struct FaultBit {
    uint32_t mask;
    const char* text;
};

constexpr const char* fault_lazy_stacking = " - lazy stacking for exception entry\r\n";
constexpr const char* fault_stacking = " - stacking for exception entry\r\n";
constexpr const char* fault_unstacking = " - unstacking for exception return\r\n";

// Report lines, in print order.
constexpr FaultBit mem_fault_bits[] = {
    {CFSR_MLSPERR, fault_lazy_stacking},
    {CFSR_MSTKERR, fault_stacking},
    {CFSR_MUNSTKERR, fault_unstacking},
    {CFSR_DACCVIOL, " - data access violation\r\n"},
    {CFSR_IACCVIOL, " - instruction access violation\r\n"},
};
// The stacking texts are shared with the memory fault table, but the masks differ: the same
// stacking step can fail by protection (MSTKERR) or by a bus error (STKERR).
constexpr FaultBit bus_fault_bits[] = {
    {CFSR_LSPERR, fault_lazy_stacking},
    {CFSR_STKERR, fault_stacking},
    {CFSR_UNSTKERR, fault_unstacking},
    {CFSR_IMPRECISERR, " - imprecise data access\r\n"},
    {CFSR_PRECISERR, " - precise data access\r\n"},
    {CFSR_IBUSERR, " - instruction\r\n"},
};
constexpr FaultBit usage_fault_bits[] = {
    {CFSR_DIVBYZERO, " - division by zero\r\n"},
    {CFSR_UNALIGNED, " - unaligned access\r\n"},
    {CFSR_STKOF, " - stack overflow\r\n"},
    {CFSR_NOCP, " - no coprocessor\r\n"},
    {CFSR_INVPC, " - invalid PC\r\n"},
    {CFSR_INVSTATE, " - invalid state\r\n"},
    {CFSR_UNDEFINSTR, " - undefined instruction\r\n"},
};

// Addresses below this are in the null-pointer guard region.
constexpr uint32_t null_guard_end = 0x100000u;

bool priority_is_valid(int8_t priority) {
    return (priority >= OpalHalInterruptPriorityLowest && priority <= OpalHalInterruptPriorityHighest) ||
           priority == OpalHalInterruptPriorityKamiSama;
}

void fault_print_bits(uint32_t cfsr, const FaultBit* bits, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (cfsr & bits[i].mask) opal_log_puts(bits[i].text);
    }
}

// " -- at 0x" and the address as 8 hex digits, CR LF.
void fault_print_address(uint32_t address) {
    // The digits are patched into a local copy of the template, so no formatter or heap is needed
    // in a fault. The prefix is 9 characters long, so the first digit lands at index 9. For
    // 0x20001234, i = 0 shifts by 28 and gives '2', and i = 7 shifts by 0 and gives '4'.
    char text[] = " -- at 0x00000000\r\n";
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 8; i++) {
        text[9 + i] = digits[(address >> (28 - 4 * i)) & 0xFu];
    }
    opal_log_puts(text);
}

// Switches the terminal to red and leaves it so; the fault handlers send the colour reset after
// their last line.
void fault_print_heading(const char* heading) {
    opal_log_puts("\r\n\x1b[0;31m");
    opal_log_puts(heading);
    opal_log_puts("\r\n");
}

// Clock-security reports come from interrupt handlers, where log lines are
// not printed; they go out as raw text so the reason for the reset is seen.
void interrupt_report(const char* text) {
    opal_log_puts(text);
    opal_log_puts("\r\n");
}

void interrupt_dispatch(OpalHalInterruptId id) {
    const OpalHalInterruptISRPair& slot = opal_hal_interrupt_isr[id];
    // An interrupt that arrives with no handler attached is a failed check, not something to
    // ignore. Detaching therefore has to disable the line before it empties the slot.
    opal_check(slot.isr != nullptr);
    slot.isr(slot.context);
}

} // namespace

// The result can be -1 for the two GPU2D ids, so compare it with OPAL_HAL_INTERRUPT_NO_IRQ before
// passing it to an NVIC function.
int16_t opal_hal_interrupt_irqn(OpalHalInterruptId id) {
    opal_check(id < OpalHalInterruptIdMax);
    return interrupt_irqn[id];
}

uint32_t opal_hal_interrupt_nvic_priority(OpalHalInterruptPriority priority) {
    // The scale is inverted, since a lower NVIC number is more urgent: Highest (3) gives 7 and
    // Lowest (-3) gives 13. The range is not checked here; the attach function validates the
    // priority first.
    return uint32_t(10 - int32_t(priority));
}

void opal_hal_interrupt_init(void) {
    NVIC_SetPriority(TAMP_IRQn, 0);
    NVIC_EnableIRQ(TAMP_IRQn);
    NVIC_SetPriority(PendSV_IRQn, 15);
    // The FPU interrupt stays enabled for its error line only: every
    // arithmetic exception source is masked, so it never fires for those.
    SYSCFG->FPUIMR &= ~SYSCFG_FPUIMR_FPU_IE_Msk;
    NVIC_SetPriority(FPU_IRQn, 15);
    NVIC_EnableIRQ(FPU_IRQn);
    SCB->SHCSR |= SHCSR_MEMFAULTENA | SHCSR_BUSFAULTENA | SHCSR_USGFAULTENA;
    OPAL_LOG_I(kTag, "Init OK");
}

void opal_hal_interrupt_set_isr_ex(
    OpalHalInterruptId id, OpalHalInterruptPriority priority, OpalHalInterruptISR isr, void* context) {
    opal_check(id < OpalHalInterruptIdMax);
    opal_check(priority_is_valid(priority));
    const int16_t irqn = interrupt_irqn[id];
    OpalHalInterruptISRPair& slot = opal_hal_interrupt_isr[id];
    if (isr != nullptr) {
        opal_check(slot.isr == nullptr);
        slot.isr = isr;
        slot.context = context;
        __DSB();
        if (irqn != OPAL_HAL_INTERRUPT_NO_IRQ) {
            NVIC_ClearPendingIRQ(IRQn_Type(irqn));
            NVIC_SetPriority(IRQn_Type(irqn), opal_hal_interrupt_nvic_priority(priority));
            NVIC_EnableIRQ(IRQn_Type(irqn));
        }
    } else {
        if (irqn != OPAL_HAL_INTERRUPT_NO_IRQ) {
            NVIC_DisableIRQ(IRQn_Type(irqn));
            NVIC_ClearPendingIRQ(IRQn_Type(irqn));
        }
        slot.isr = nullptr;
        slot.context = nullptr;
    }
}

void opal_hal_interrupt_set_isr(OpalHalInterruptId id, OpalHalInterruptISR isr, void* context) {
    // The priority is chosen once, at attach time. A handler attached before the kernel starts
    // stays at KamiSama afterwards, and so may never call kernel services.
    const OpalHalInterruptPriority priority =
        opal_kernel_is_running() ? OpalHalInterruptPriorityNormal : OpalHalInterruptPriorityKamiSama;
    opal_hal_interrupt_set_isr_ex(id, priority, isr, context);
}

const char* opal_hal_interrupt_get_name(uint32_t exception_number) {
    if (exception_number < core_exception_names.size()) return core_exception_names[exception_number];
    // Device interrupts start at exception 16: 71 becomes 55, "I2C1_EV", while 79 becomes 63, just
    // past the table, and gives null. Reserved core numbers such as 7 also give null.
    const size_t irqn = exception_number - core_exception_names.size();
    if (irqn < device_interrupt_names.size()) return device_interrupt_names[irqn];
    return nullptr;
}

// --- core exception handlers --------------------------------------------------

extern "C" void NMI_Handler(void) {
    // An NMI without this flag returns with no report and no reset.
    if (RCC->CIFR & RCC_CIFR_HSECSSF) {
        RCC->CICR = RCC_CICR_HSECSSC;
        interrupt_report("HSE CSS fired: resetting system");
        opal_hal_cortex_system_reset();
    }
}

// Also reached by faults that escalate, for example one raised inside a fault handler; the CFSR
// bits are not printed here.
extern "C" void HardFault_Handler(void) { opal_crash("HardFault"); }

extern "C" void MemManage_Handler(void) {
    const uint32_t cfsr = SCB->CFSR;
    fault_print_heading("Mem fault:");
    fault_print_bits(cfsr, mem_fault_bits, std::size(mem_fault_bits));
    if (cfsr & CFSR_MMARVALID) {
        const uint32_t address = SCB->MMFAR;
        fault_print_address(address);
        opal_log_puts(
            address < null_guard_end ? " -- NULL pointer dereference" : " -- MPU fault, possibly stack overflow");
    }
    opal_log_puts("\x1b[0m\r\n");
    opal_crash("MemManage");
}

extern "C" void BusFault_Handler(void) {
    const uint32_t cfsr = SCB->CFSR;
    fault_print_heading("Bus fault:");
    fault_print_bits(cfsr, bus_fault_bits, std::size(bus_fault_bits));
    // An imprecise bus error is reported after the access has passed, with no valid BFAR, so such
    // a report carries no address.
    if (cfsr & CFSR_BFARVALID) {
        const uint32_t address = SCB->BFAR;
        fault_print_address(address);
        if (address == 0) opal_log_puts(" -- NULL pointer dereference");
    }
    opal_log_puts("\x1b[0m\r\n");
    opal_crash("BusFault");
}

// Usage faults have no fault address register, so the report lists causes only.
extern "C" void UsageFault_Handler(void) {
    const uint32_t cfsr = SCB->CFSR;
    fault_print_heading("Usage fault");
    fault_print_bits(cfsr, usage_fault_bits, std::size(usage_fault_bits));
    opal_log_puts("\x1b[0m");
    opal_crash("UsageFault");
}

extern "C" void DebugMon_Handler(void) {}

// --- device interrupt handlers --------------------------------------------------

extern "C" void TAMP_IRQHandler(void) {
    if (RCC->BDCR & RCC_BDCR_LSECSSD) {
        // Detection goes off first, then LSERDY decides: a stopped oscillator resets the system, a
        // running one is reported and watched again. BDCR belongs to the write-protected backup
        // domain, so these writes need the DBP bit that opal_hal_nvm_init_early sets.
        RCC->BDCR &= ~RCC_BDCR_LSECSSON;
        if (!(RCC->BDCR & RCC_BDCR_LSERDY)) {
            interrupt_report("LSE CSS fired: resetting system");
            opal_hal_cortex_system_reset();
        }
        interrupt_report("LSE CSS fired: but LSE is alive");
        RCC->BDCR |= RCC_BDCR_LSECSSON;
    }
}

extern "C" void FPU_IRQHandler(void) { opal_crash("FpuFault"); }

// C linkage keeps the handler name unmangled, so that it can match the symbol in the vector table.
#define OPAL_HAL_INTERRUPT_VECTOR(handler, id) \
    extern "C" void handler(void) { interrupt_dispatch(id); }

// Each id here must be the one whose entry in interrupt_irqn is the same interrupt; a mismatch
// would enable one line and dispatch through another slot. The GPU2D ids have no vector.
OPAL_HAL_INTERRUPT_VECTOR(SDMMC1_IRQHandler, OpalHalInterruptIdSdMmc1)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel0_IRQHandler, OpalHalInterruptIdGPDMA1Channel0)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel1_IRQHandler, OpalHalInterruptIdGPDMA1Channel1)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel2_IRQHandler, OpalHalInterruptIdGPDMA1Channel2)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel3_IRQHandler, OpalHalInterruptIdGPDMA1Channel3)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel4_IRQHandler, OpalHalInterruptIdGPDMA1Channel4)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel5_IRQHandler, OpalHalInterruptIdGPDMA1Channel5)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel6_IRQHandler, OpalHalInterruptIdGPDMA1Channel6)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel7_IRQHandler, OpalHalInterruptIdGPDMA1Channel7)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel8_IRQHandler, OpalHalInterruptIdGPDMA1Channel8)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel9_IRQHandler, OpalHalInterruptIdGPDMA1Channel9)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel10_IRQHandler, OpalHalInterruptIdGPDMA1Channel10)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel11_IRQHandler, OpalHalInterruptIdGPDMA1Channel11)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel12_IRQHandler, OpalHalInterruptIdGPDMA1Channel12)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel13_IRQHandler, OpalHalInterruptIdGPDMA1Channel13)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel14_IRQHandler, OpalHalInterruptIdGPDMA1Channel14)
OPAL_HAL_INTERRUPT_VECTOR(GPDMA1_Channel15_IRQHandler, OpalHalInterruptIdGPDMA1Channel15)
OPAL_HAL_INTERRUPT_VECTOR(LPDMA1_Channel0_IRQHandler, OpalHalInterruptIdLPDMA1Channel0)
OPAL_HAL_INTERRUPT_VECTOR(LPDMA1_Channel1_IRQHandler, OpalHalInterruptIdLPDMA1Channel1)
OPAL_HAL_INTERRUPT_VECTOR(LPDMA1_Channel2_IRQHandler, OpalHalInterruptIdLPDMA1Channel2)
OPAL_HAL_INTERRUPT_VECTOR(LPDMA1_Channel3_IRQHandler, OpalHalInterruptIdLPDMA1Channel3)
OPAL_HAL_INTERRUPT_VECTOR(DMA2D_IRQHandler, OpalHalInterruptIdDMA2D)
OPAL_HAL_INTERRUPT_VECTOR(USART1_IRQHandler, OpalHalInterruptIdUsart1)
OPAL_HAL_INTERRUPT_VECTOR(USART2_IRQHandler, OpalHalInterruptIdUsart2)
OPAL_HAL_INTERRUPT_VECTOR(USART3_IRQHandler, OpalHalInterruptIdUsart3)
OPAL_HAL_INTERRUPT_VECTOR(USART6_IRQHandler, OpalHalInterruptIdUsart6)
OPAL_HAL_INTERRUPT_VECTOR(UART4_IRQHandler, OpalHalInterruptIdUart4)
OPAL_HAL_INTERRUPT_VECTOR(UART5_IRQHandler, OpalHalInterruptIdUart5)
OPAL_HAL_INTERRUPT_VECTOR(RCC_IRQHandler, OpalHalInterruptIdRcc)
OPAL_HAL_INTERRUPT_VECTOR(LPUART1_IRQHandler, OpalHalInterruptIdLPUART1)
OPAL_HAL_INTERRUPT_VECTOR(LPTIM1_IRQHandler, OpalHalInterruptIdLPTIM1)
OPAL_HAL_INTERRUPT_VECTOR(LPTIM2_IRQHandler, OpalHalInterruptIdLPTIM2)
OPAL_HAL_INTERRUPT_VECTOR(LPTIM3_IRQHandler, OpalHalInterruptIdLPTIM3)
OPAL_HAL_INTERRUPT_VECTOR(LPTIM4_IRQHandler, OpalHalInterruptIdLPTIM4)
OPAL_HAL_INTERRUPT_VECTOR(UCPD1_IRQHandler, OpalHalInterruptIdUCPD1)
OPAL_HAL_INTERRUPT_VECTOR(OTG_HS_IRQHandler, OpalHalInterruptIdUSBHS)
