// Interrupt table: dispatch by id, priorities relative to the kernel, the
// vector table and the exception names of crash reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "semphr.h"
#include "opal_hal/opal_hal_interrupt.h"
#include "opal_hal/regs/core_cm33.h"
#include "opal_hal/regs/stm32u5_irqn.h"
#include "sim/core/sim_cpu.h"
#include "tests/hal/hal_fixture.h"

// Follows interrupts from the id a driver names, through the NVIC and the vector table, to the
// attached handler. Most dispatch tests attach a handler by id, make the device interrupt pending
// and execute a __NOP, the point where the simulated core takes it. Handlers leave their marks in
// a shared trace, which is compared after the run. The misuse tests expect a crash with a given
// message instead. Throughout, a lower NVIC number means a more urgent interrupt.
extern "C" void (*const g_pfnVectors[])(void);
extern "C" void EXTI0_IRQHandler(void);
extern "C" void EXTI15_IRQHandler(void);
extern "C" void USART1_IRQHandler(void);
extern "C" void SDMMC1_IRQHandler(void);
extern "C" void TAMP_IRQHandler(void);
extern "C" void OpalSysTick_Handler(void);
extern "C" void MemManage_Handler(void);
extern "C" void Default_Handler(void);

namespace {

// Shared by the tests of this file, so each test that compares it clears it first.
std::vector<std::string> g_trace;

// The context must be a C string whenever the handler really runs. Tests that attach it with a
// null context never raise that interrupt.
void trace_isr(void* context) { g_trace.push_back(static_cast<const char*>(context)); }

TEST(InterruptTable, IdsMapToTheirDeviceInterrupts) {
    struct Case {
        OpalHalInterruptId id;
        int16_t irqn;
    };
    // Ids do not map to one unbroken range, so the cases sit at the edges: GPDMA1 channels 0 to 7
    // are 29 to 36, but channels 8 to 15 are 80 to 87. GPU2D has no interrupt of its own here and
    // must give the marker value.
    for (const Case c : {Case{OpalHalInterruptIdSdMmc1, 78}, Case{OpalHalInterruptIdGPDMA1Channel0, 29},
             Case{OpalHalInterruptIdGPDMA1Channel7, 36}, Case{OpalHalInterruptIdGPDMA1Channel8, 80},
             Case{OpalHalInterruptIdGPDMA1Channel15, 87}, Case{OpalHalInterruptIdLPDMA1Channel3, 117},
             Case{OpalHalInterruptIdDMA2D, 118}, Case{OpalHalInterruptIdGPU2D, OPAL_HAL_INTERRUPT_NO_IRQ},
             Case{OpalHalInterruptIdUsart6, 126}, Case{OpalHalInterruptIdRcc, 9}, Case{OpalHalInterruptIdLPTIM3, 98},
             Case{OpalHalInterruptIdLPTIM4, 110}, Case{OpalHalInterruptIdUCPD1, 106},
             Case{OpalHalInterruptIdUSBHS, 73}}) {
        EXPECT_EQ(opal_hal_interrupt_irqn(c.id), c.irqn) << int(c.id);
    }
}

// The table is indexed by exception number. The first 16 entries belong to the core, so device
// interrupt n sits at 16 + n. Interrupts without a handler of their own must share
// Default_Handler.
TEST(InterruptTable, VectorTableHoldsTheHandlersByExceptionNumber) {
    EXPECT_EQ(g_pfnVectors[15], OpalSysTick_Handler);
    EXPECT_EQ(g_pfnVectors[4], MemManage_Handler);
    EXPECT_EQ(g_pfnVectors[16 + EXTI0_IRQn], EXTI0_IRQHandler);
    EXPECT_EQ(g_pfnVectors[16 + EXTI15_IRQn], EXTI15_IRQHandler);
    EXPECT_EQ(g_pfnVectors[16 + USART1_IRQn], USART1_IRQHandler);
    EXPECT_EQ(g_pfnVectors[16 + SDMMC1_IRQn], SDMMC1_IRQHandler);
    EXPECT_EQ(g_pfnVectors[16 + TAMP_IRQn], TAMP_IRQHandler);
    EXPECT_EQ(g_pfnVectors[16 + WWDG_IRQn], Default_Handler);
    EXPECT_EQ(g_pfnVectors[16 + RNG_IRQn], Default_Handler);
}

TEST(InterruptTable, AttachedHandlerRunsWithItsContextAndDetachStopsIt) {
    g_trace.clear();
    // Starts as true so that the check fails unless the body really reads a disabled interrupt
    // after the detach.
    bool enabled_after_detach = true;
    const DeviceRun run = hal_run([&] {
        opal_hal_interrupt_set_isr(OpalHalInterruptIdUsart2, trace_isr, const_cast<char*>("usart2"));
        sim_irq_set_pending(USART2_IRQn);
        __NOP();
        // A null handler detaches. It must also disable the interrupt in the NVIC, or the second
        // pending request would be dispatched to an empty slot, which is a failed check.
        opal_hal_interrupt_set_isr(OpalHalInterruptIdUsart2, nullptr, nullptr);
        enabled_after_detach = NVIC_GetEnableIRQ(USART2_IRQn);
        sim_irq_set_pending(USART2_IRQn); // disabled: stays pending, never taken
        __NOP();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(g_trace, std::vector<std::string>{"usart2"});
    EXPECT_FALSE(enabled_after_detach);
}

// The enum values run from -3 to 3, with 6 for KamiSama. Lowest gives 10 - (-3) = 13, Highest 10 -
// 3 = 7 and KamiSama 10 - 6 = 4.
TEST(InterruptTable, PrioritiesAreTenMinusTheValue) {
    struct Case {
        OpalHalInterruptPriority priority;
        uint32_t nvic;
    };
    std::vector<uint32_t> got;
    const Case cases[] = {{OpalHalInterruptPriorityLowest, 13}, {OpalHalInterruptPriorityLower, 12},
        {OpalHalInterruptPriorityLow, 11}, {OpalHalInterruptPriorityNormal, 10}, {OpalHalInterruptPriorityHigh, 9},
        {OpalHalInterruptPriorityHigher, 8}, {OpalHalInterruptPriorityHighest, 7},
        {OpalHalInterruptPriorityKamiSama, 4}};
    const DeviceRun run = hal_run([&] {
        for (const Case& c : cases) {
            opal_hal_interrupt_set_isr_ex(OpalHalInterruptIdLPTIM2, c.priority, trace_isr, nullptr);
            got.push_back(NVIC_GetPriority(LPTIM2_IRQn));
            // Frees the slot for the next round, since attaching to an occupied id stops the
            // system.
            opal_hal_interrupt_set_isr_ex(OpalHalInterruptIdLPTIM2, c.priority, nullptr, nullptr);
        }
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // Checked first because the loop below uses the index for both lists.
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], cases[i].nvic) << i;
}

TEST(InterruptTable, DefaultPriorityIsKamiSamaBeforeTheKernelAndNormalAfter) {
    uint32_t before = 0, after = 0;
    DeviceRunOptions options;
    // This hook runs before the runtime starts, while the body below runs in a firmware thread, so
    // the two attach calls see the kernel stopped and running. Each uses its own UART, as a slot
    // can be attached only once.
    options.before_runtime = [&] {
        opal_hal_interrupt_set_isr(OpalHalInterruptIdUart4, trace_isr, nullptr);
        before = NVIC_GetPriority(UART4_IRQn);
    };
    const DeviceRun run = hal_run(
        SimMcuConfig{},
        [&] {
            opal_hal_interrupt_set_isr(OpalHalInterruptIdUart5, trace_isr, nullptr);
            after = NVIC_GetPriority(UART5_IRQn);
        },
        options);
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(before, 4u);
    EXPECT_EQ(after, 10u);
}

// A more urgent interrupt raised inside a handler runs before it returns.
TEST(InterruptTable, MoreUrgentInterruptPreemptsALessUrgentHandler) {
    g_trace.clear();
    const DeviceRun run = hal_run([&] {
        opal_hal_interrupt_set_isr_ex(
            OpalHalInterruptIdUsart3, OpalHalInterruptPriorityHighest, trace_isr, const_cast<char*>("urgent"));
        opal_hal_interrupt_set_isr_ex(
            OpalHalInterruptIdUsart1, OpalHalInterruptPriorityLow,
            [](void*) {
                g_trace.push_back("low begins");
                sim_irq_set_pending(USART3_IRQn);
                // The urgent interrupt, at level 7, is taken here over this handler at level 11,
                // which puts its mark between the other two.
                __NOP();
                g_trace.push_back("low ends");
            },
            nullptr);
        sim_irq_set_pending(USART1_IRQn);
        __NOP();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(g_trace, (std::vector<std::string>{"low begins", "urgent", "low ends"}));
}

// Even the same handler with the same context counts as a second one; a slot has to be detached
// before it is attached again.
TEST(InterruptTable, AttachingToAnOccupiedIdStopsTheSystem) {
    const DeviceRun run = hal_run([&] {
        opal_hal_interrupt_set_isr(OpalHalInterruptIdDMA2D, trace_isr, nullptr);
        opal_hal_interrupt_set_isr(OpalHalInterruptIdDMA2D, trace_isr, nullptr);
    });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

TEST(InterruptTable, DetachThenAttachWorks) {
    g_trace.clear();
    const DeviceRun run = hal_run([&] {
        opal_hal_interrupt_set_isr(OpalHalInterruptIdLPUART1, trace_isr, const_cast<char*>("first"));
        opal_hal_interrupt_set_isr(OpalHalInterruptIdLPUART1, nullptr, nullptr);
        opal_hal_interrupt_set_isr(OpalHalInterruptIdLPUART1, trace_isr, const_cast<char*>("second"));
        sim_irq_set_pending(LPUART1_IRQn);
        __NOP();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // One entry only: the first handler must be gone, not chained in front of the second.
    EXPECT_EQ(g_trace, std::vector<std::string>{"second"});
}

// Plain integers, because the cases need values outside the enums; the test casts them. Each pair
// is wrong in one place only: id 38 goes with the valid priority 0, and the bad priorities go with
// the valid id 0.
class InterruptBadArgument : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(InterruptBadArgument, IsAFailedCheck) {
    const auto [id, priority] = GetParam();
    const DeviceRun run = hal_run([&] {
        opal_hal_interrupt_set_isr_ex(OpalHalInterruptId(id), OpalHalInterruptPriority(priority), trace_isr, nullptr);
    });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

// (id, priority): an id past the table, priorities outside -3..3 and not 6.
INSTANTIATE_TEST_SUITE_P(Arguments, InterruptBadArgument,
    testing::Values(std::pair{38, 0}, std::pair{0, 4}, std::pair{0, -4}, std::pair{0, 5}, std::pair{0, 7}));

TEST(InterruptTable, InterruptWithAnEmptySlotIsAFailedCheck) {
    const DeviceRun run = hal_run([&] {
        // Enables the interrupt directly in the NVIC, past opal_hal_interrupt_set_isr, which is
        // how an interrupt can arrive with no handler in its slot.
        NVIC_EnableIRQ(UART5_IRQn);
        sim_irq_set_pending(UART5_IRQn);
        __NOP();
    });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

// An interrupt above the kernel's level must not call the kernel: the kernel
// catches it.
TEST(InterruptTable, KernelCallFromAboveTheKernelLevelIsCaught) {
    // Static so that the handler lambda can reach it without a capture; a lambda with captures
    // would not convert to the function pointer the HAL takes.
    static SemaphoreHandle_t semaphore;
    static StaticSemaphore_t storage;
    const DeviceRun run = hal_run([&] {
        semaphore = xSemaphoreCreateBinaryStatic(&storage);
        // KamiSama becomes NVIC level 4, more urgent than the kernel masks, so the FromISR call
        // must trip the kernel's own assertion. The next test makes the same call from level 10,
        // where it is allowed.
        opal_hal_interrupt_set_isr_ex(
            OpalHalInterruptIdLPTIM4, OpalHalInterruptPriorityKamiSama,
            [](void*) {
                BaseType_t woken = pdFALSE;
                xSemaphoreGiveFromISR(semaphore, &woken);
            },
            nullptr);
        sim_irq_set_pending(LPTIM4_IRQn);
        __NOP();
    });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "FreeRTOS Assert");
}

TEST(InterruptTable, KernelCallFromTheKernelLevelIsAllowed) {
    static SemaphoreHandle_t semaphore;
    static StaticSemaphore_t storage;
    bool taken = false;
    const DeviceRun run = hal_run([&] {
        // A binary semaphore is created empty, so the take below can succeed only if the handler
        // has given it.
        semaphore = xSemaphoreCreateBinaryStatic(&storage);
        opal_hal_interrupt_set_isr_ex(
            OpalHalInterruptIdLPTIM4, OpalHalInterruptPriorityNormal,
            [](void*) {
                BaseType_t woken = pdFALSE;
                xSemaphoreGiveFromISR(semaphore, &woken);
                portYIELD_FROM_ISR(woken);
            },
            nullptr);
        sim_irq_set_pending(LPTIM4_IRQn);
        // No __NOP is needed before this: the take waits up to 10 ticks for the handler to give
        // the semaphore.
        taken = xSemaphoreTake(semaphore, 10) == pdTRUE;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_TRUE(taken);
}

// Takes exception numbers, not device interrupt numbers, so USART1 is 61 + 16 = 77. SDMMC1, device
// interrupt 78, would be 94, which has no name; 78 here is USART2. Named entries end there, and
// reserved or unknown numbers give null.
TEST(InterruptNames, CoverCoreExceptionsAndTheFirstDeviceInterrupts) {
    struct Case {
        uint32_t number;
        const char* name;
    };
    for (const Case c : {Case{2, "NMI"}, Case{3, "HardFault"}, Case{4, "MemMgmt"}, Case{5, "BusFault"},
             Case{6, "UsageFault"}, Case{11, "SVC"}, Case{12, "DebugMon"}, Case{14, "PendSV"}, Case{15, "SysTick"},
             Case{0, nullptr}, Case{1, nullptr}, Case{7, nullptr}, Case{13, nullptr}, Case{16, "WWDG"},
             Case{20, "TAMP"}, Case{27, "EXTI0"}, Case{42, "EXTI15"}, Case{77, "USART1"}, Case{78, "USART2"},
             Case{79, nullptr}, Case{94, nullptr}, Case{255, nullptr}}) {
        const char* name = opal_hal_interrupt_get_name(c.number);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << c.number;
        } else {
            ASSERT_NE(name, nullptr) << c.number;
            EXPECT_STREQ(name, c.name);
        }
    }
}

} // namespace
