// The virtual CPU: event order, interrupt priorities, masking and nesting,
// wait-for-interrupt, the core registers (NVIC, SCB, DWT), and how a run
// ends. The first group drives the CPU straight from the test thread (no
// firmware running); the second boots the device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opal_hal/regs/core_cm33.h"
#include "queue.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"
#include "tests/kernel/kernel_test_cases.h"
#include "tests/kernel/kernel_test_support.h"

namespace {

// Checks the virtual CPU by recording what events and handlers do as text and comparing the whole
// string, so a wrong order, a missing run and an extra run all show up in one comparison. The
// direct tests reset the CPU, install handlers, make interrupts pending and then give the CPU a
// point at which to take them: a checkpoint, a cleared PRIMASK or an enabling register write. The
// run tests pass a firmware main to kernel_run and judge the outcome, message and end time it
// returns. Callbacks are lambdas without captures, so whatever they share with a test lives in
// globals or function statics.
std::string g_log;

// The context pointer carries the text, so one callback serves every event and the log shows which
// ones ran. The text is only read, which is why callers may cast string literals to void*.
void log_event(void* text) { g_log += static_cast<const char*>(text); }

void note(const char* text) {
    char line[64];
    // IPSR holds the exception number, which is the interrupt number plus 16: interrupt 1 logs 17.
    // Thread mode would log 0.
    snprintf(line, sizeof line, "%s(ipsr %u) ", text, sim_cpu_get_ipsr());
    g_log += line;
}

// The priority is the raw NVIC byte, where a lower value is more urgent. Enabling comes last, so
// the handler and priority are in place before the interrupt can be taken.
void install(int irqn, void (*handler)(), uint8_t priority) {
    sim_irq_set_handler(irqn, handler);
    sim_irq_set_priority(irqn, priority);
    sim_irq_enable(irqn);
}

} // namespace

TEST(SimCpu, EventsRunInTimeOrderThenInTheOrderScheduled) {
    sim_cpu_reset();
    sim_event_schedule_at(300, log_event, (void*)"c");
    sim_event_schedule_at(100, log_event, (void*)"a");
    uint64_t cancelled = sim_event_schedule_at(200, log_event, (void*)"x");
    sim_event_schedule_at(300, log_event, (void*)"d");
    sim_event_schedule_at(100, log_event, (void*)"b");
    EXPECT_TRUE(sim_event_cancel(cancelled));
    // An id is good for one cancel; the second attempt reports that nothing was removed.
    EXPECT_FALSE(sim_event_cancel(cancelled));
    EXPECT_EQ(sim_event_next_ns(), 100u);
    // Both events at 100 run on the way, and the clock still ends at 250 although no event is due
    // there.
    sim_cpu_advance_to(250);
    EXPECT_EQ(g_log, "ab");
    EXPECT_EQ(sim_clock_now_ns(), 250u);
    // Spending time runs events as well: the clock goes from 250 to 350 and passes the two events
    // at 300, which run in the order they were scheduled.
    sim_cpu_spend_ns(100);
    EXPECT_EQ(g_log, "abcd");
    // UINT64_MAX means that no event is left.
    EXPECT_EQ(sim_event_next_ns(), UINT64_MAX);
}

// Time-outs that are almost always cancelled (a model's per-frame deadline)
// pile up by the hundred; the ones left must still run in order, and a
// stale id must not reach the event that took its place.
TEST(SimCpu, ManyCancelledEventsLeaveTheRestInOrder) {
    sim_cpu_reset();
    g_log.clear();
    std::vector<uint64_t> timeouts;
    for (int i = 0; i < 500; i++) {
        timeouts.push_back(sim_event_schedule_at(1000000 + i, log_event, (void*)"x"));
        if (i % 100 == 0) sim_event_schedule_at(1000 + i, log_event, (void*)(i == 0 ? "a" : "b"));
    }
    for (uint64_t id : timeouts) EXPECT_TRUE(sim_event_cancel(id));
    uint64_t late = sim_event_schedule_at(2000000, log_event, (void*)"z");
    for (uint64_t id : timeouts) EXPECT_FALSE(sim_event_cancel(id));
    EXPECT_EQ(sim_event_next_ns(), 1000u);
    sim_cpu_advance_to(3000000);
    EXPECT_EQ(g_log, "abbbbz");
    EXPECT_FALSE(sim_event_cancel(late)); // it ran
    EXPECT_FALSE(sim_event_cancel(0));
    EXPECT_EQ(sim_event_next_ns(), UINT64_MAX);
}

TEST(SimCpu, MoreUrgentInterruptNestsAndEqualOneWaits) {
    sim_cpu_reset();
    install(
        1,
        [] {
            note("low");
            sim_irq_set_pending(2); // more urgent: preempts at the next checkpoint
            sim_irq_set_pending(3); // same priority: waits for this handler to end
            sim_cpu_checkpoint();
            note("low-end");
        },
        0xC0);
    install(
        2, [] { note("high"); }, 0x40);
    install(
        3, [] { note("peer"); }, 0xC0);
    sim_irq_set_pending(1);
    sim_cpu_checkpoint();
    EXPECT_EQ(g_log, "low(ipsr 17) high(ipsr 18) low-end(ipsr 17) peer(ipsr 19) ");
    EXPECT_EQ(sim_cpu_get_ipsr(), 0u);
}

TEST(SimCpu, PendingInterruptsGoByPriorityThenNumber) {
    sim_cpu_reset();
    install(
        9, [] { note("9"); }, 0x80);
    install(
        4, [] { note("4"); }, 0x80);
    install(
        7, [] { note("7"); }, 0x10);
    sim_cpu_set_primask(1);
    for (int n : {9, 4, 7}) sim_irq_set_pending(n);
    sim_cpu_checkpoint();
    EXPECT_EQ(g_log, "");
    sim_cpu_set_primask(0);
    EXPECT_EQ(g_log, "7(ipsr 23) 4(ipsr 20) 9(ipsr 25) ");
}

// The same order across the whole interrupt range, not only the first few.
TEST(SimCpu, PendingInterruptsGoByPriorityThenNumberAcrossTheRange) {
    sim_cpu_reset();
    g_log.clear();
    install(
        140, [] { note("140"); }, 0x20);
    install(
        47, [] { note("47"); }, 0x60);
    install(
        100, [] { note("100"); }, 0x20);
    install(
        48, [] { note("48"); }, 0x60);
    install(
        0, [] { note("0"); }, 0xF0);
    sim_cpu_set_primask(1);
    for (int n : {0, 140, 48, 47, 100}) sim_irq_set_pending(n);
    sim_cpu_set_primask(0);
    EXPECT_EQ(g_log, "100(ipsr 116) 140(ipsr 156) 47(ipsr 63) 48(ipsr 64) 0(ipsr 16) ");
}

// BASEPRI holds back interrupts at its level and below in urgency, while
// more urgent ones still run; PRIMASK holds back all of them.
TEST(SimCpu, BasepriMasksByLevelAndPrimaskMasksAll) {
    struct Row {
        uint32_t primask;
        uint32_t basepri;
        const char* taken; // irq 1 at 0x30, irq 2 at 0x50, irq 3 at 0xA0
    };
    const Row rows[] = {
        {0, 0x00, "1(ipsr 17) 2(ipsr 18) 3(ipsr 19) "},
        {0, 0x50, "1(ipsr 17) "},
        {0, 0x60, "1(ipsr 17) 2(ipsr 18) "},
        {1, 0x00, ""},
    };
    for (const Row& row : rows) {
        sim_cpu_reset();
        g_log.clear();
        install(
            1, [] { note("1"); }, 0x30);
        install(
            2, [] { note("2"); }, 0x50);
        install(
            3, [] { note("3"); }, 0xA0);
        sim_cpu_set_primask(row.primask);
        sim_cpu_set_basepri(row.basepri);
        for (int n = 1; n <= 3; n++) sim_irq_set_pending(n);
        sim_cpu_checkpoint();
        EXPECT_EQ(g_log, row.taken) << "primask " << row.primask << " basepri " << row.basepri;
    }
}

TEST(SimCpu, DisabledInterruptStaysPendingUntilEnabled) {
    sim_cpu_reset();
    install(
        5, [] { note("5"); }, 0x80);
    sim_irq_disable(5);
    sim_irq_set_pending(5);
    sim_cpu_checkpoint();
    EXPECT_EQ(g_log, "");
    EXPECT_TRUE(sim_irq_is_pending(5));
    sim_irq_enable(5);
    sim_cpu_checkpoint();
    EXPECT_EQ(g_log, "5(ipsr 21) ");
    EXPECT_FALSE(sim_irq_is_pending(5));
}

// WFI returns when an interrupt becomes pending even with PRIMASK set, but
// leaves it pending until PRIMASK is cleared.
TEST(SimCpu, WaitForInterruptWakesOnAMaskedInterrupt) {
    sim_cpu_reset();
    install(
        6, [] { note("6"); }, 0x80);
    sim_event_schedule_at(
        5000, [](void*) { sim_irq_set_pending(6); }, nullptr);
    sim_cpu_set_primask(1);
    __WFI();
    EXPECT_EQ(sim_clock_now_ns(), 5000u);
    EXPECT_EQ(g_log, "");
    __enable_irq();
    EXPECT_EQ(g_log, "6(ipsr 22) ");
}

TEST(SimCpu, NvicRegistersShowTheInterruptState) {
    sim_cpu_reset();
    static uint32_t active_in_handler;
    install(
        40, [] { active_in_handler = NVIC_GetActive(40); }, 0);
    sim_irq_disable(40);
    NVIC_SetPriority(40, 9);
    EXPECT_EQ(NVIC_GetPriority(40), 9u);
    EXPECT_EQ(sim_irq_get_priority(40), 0x90);
    NVIC_SetPriority(PendSV_IRQn, 15);
    EXPECT_EQ(sim_cpu_exception_get_priority(kSimExceptionPendSV), 0xF0);
    EXPECT_EQ(NVIC_GetPriority(PendSV_IRQn), 15u);
    NVIC_SetPendingIRQ(40);
    EXPECT_EQ(NVIC_GetPendingIRQ(40), 1u);
    EXPECT_EQ(NVIC_GetEnableIRQ(40), 0u);
    NVIC_ClearPendingIRQ(40);
    EXPECT_EQ(NVIC_GetPendingIRQ(40), 0u);
    NVIC_SetPendingIRQ(40);
    NVIC_EnableIRQ(40); // taken right after the enabling write
    EXPECT_EQ(active_in_handler, 1u);
    EXPECT_EQ(NVIC_GetActive(40), 0u);
    EXPECT_EQ(NVIC->ISER[1], 1u << 8);
    NVIC_DisableIRQ(40);
    EXPECT_EQ(NVIC->ISER[1], 0u);
}

TEST(SimCpu, CycleCounterFollowsVirtualTimeAt160MHz) {
    sim_cpu_reset();
    // TRCENA switches on the trace block that holds DWT, so it has to be set before the counter is
    // used.
    CoreDebug->DEMCR = CoreDebug->DEMCR | CoreDebug_DEMCR_TRCENA_Msk;
    DWT->CYCCNT = 0;
    DWT->CTRL = DWT->CTRL | DWT_CTRL_CYCCNTENA_Msk;
    uint32_t start = DWT->CYCCNT;
    sim_cpu_spend_ns(1000000);
    uint32_t elapsed = DWT->CYCCNT - start;
    // One millisecond is 160000 cycles; each register access costs a few.
    EXPECT_GE(elapsed, 160000u);
    // The slack of 40 cycles is 250 ns at 160 MHz, room for the cost of the register accesses
    // around the measured time.
    EXPECT_LT(elapsed, 160000u + 40u);
    DWT->CTRL = 0;
    uint32_t frozen = DWT->CYCCNT;
    sim_cpu_spend_ns(1000000);
    EXPECT_EQ(DWT->CYCCNT, frozen);
}

// Long after the counter started (past the minutes in which time times the
// clock fits 64 bits) and at clocks of every size, the count is the virtual
// time times the clock, to the cycle, kept to 32 bits; so is every read
// after it, a few nanoseconds or up to seconds later, as a polled timer
// reads it.
TEST(SimCpu, CycleCounterStaysExactForHoursAndAnyClock) {
    struct Case {
        uint64_t hz;
        uint64_t elapsed_ns;
    };
    const Case cases[] = {
        {160000000, 1000000}, {160000000, 115292150460ull}, // the last nanosecond whose product fits 64 bits
        {160000000, 115292150461ull}, {160000000, 3ull * 3600 * 1000000000ull + 123456789},
        {4000000, 30ull * 86400 * 1000000000ull + 999999999}, {159999999, 7ull * 86400 * 1000000000ull + 1},
        {18446744073ull, 200ull * 1000000000ull + 987654321}, // the fastest clock of the split form
        {18446744074ull, 200ull * 1000000000ull + 987654321}, // the first one past it
    };
    for (const Case& c : cases) {
        sim_cpu_reset();
        sim_regs_set_access_cost_ns(0);
        sim_core_cm33_set_core_clock_hz(c.hz);
        CoreDebug->DEMCR = CoreDebug->DEMCR | CoreDebug_DEMCR_TRCENA_Msk;
        DWT->CYCCNT = 7;
        DWT->CTRL = DWT->CTRL | DWT_CTRL_CYCCNTENA_Msk;
        uint64_t elapsed = 0;
        for (const uint64_t step : {c.elapsed_ns, uint64_t(25), uint64_t(1), uint64_t(7), uint64_t(999999999),
                 uint64_t(1000000000), uint64_t(3), uint64_t(25)}) {
            sim_cpu_spend_ns(step);
            elapsed += step;
            const auto expected = uint32_t(7u + uint32_t((unsigned __int128)elapsed * c.hz / 1000000000u));
            EXPECT_EQ(uint32_t(DWT->CYCCNT), expected) << c.hz << " Hz after " << elapsed << " ns";
        }
        DWT->CTRL = 0;
    }
    sim_regs_set_access_cost_ns(25);
    sim_core_cm33_set_core_clock_hz(160000000);
}

TEST(SimCpu, IcsrPendsPendSvAndReportsTheActiveException) {
    sim_cpu_reset();
    static uint32_t seen;
    sim_cpu_exception_set_handler(kSimExceptionPendSV, [] { seen = SCB->ICSR & SCB_ICSR_VECTACTIVE_Msk; });
    sim_cpu_exception_set_priority(kSimExceptionPendSV, 0xF0);
    SCB->ICSR = SCB_ICSR_PENDSVSET_Msk;
    EXPECT_EQ(seen, 14u);
    EXPECT_EQ(SCB->CPUID & 0xFFF0u, 0xD210u); // Cortex-M33 part number
}

// --- runs -------------------------------------------------------------------------------

namespace {

KernelTestTask g_task;
StaticQueue_t g_queue_memory;
// Room for the queue's four items of one byte each; the length and item size given to
// xQueueCreateStatic must match this.
uint8_t g_queue_storage[4];
QueueHandle_t g_queue;

} // namespace

TEST(SimCpuRun, SystemResetRequestEndsTheRunWithReset) {
    SimDeviceResult r = kernel_run([] {
        sim_cpu_spend_ns(1234);
        NVIC_SystemReset();
    });
    EXPECT_EQ(r.outcome, SimOutcomeReset);
    // A lower bound only, since the reset request may itself take some virtual time.
    EXPECT_GE(r.end_ns, 1234u);
    EXPECT_STREQ(sim_outcome_name(r.outcome), "reset");
}

TEST(SimCpuRun, ResetRequestWithoutTheKeyIsAModelError) {
    // A write to AIRCR counts only with 0x05FA in its upper half. Here the key is left out, and
    // the run ends with a message that names it.
    SimDeviceResult r = kernel_run([] { SCB->AIRCR = SCB_AIRCR_SYSRESETREQ_Msk; });
    EXPECT_EQ(r.outcome, SimOutcomeModelError);
    EXPECT_NE(r.message.find("0x05FA"), std::string::npos) << r.message;
}

TEST(SimCpuRun, InterruptWithoutAHandlerIsAModelError) {
    SimDeviceResult r = kernel_run([] {
        sim_irq_enable(33);
        sim_irq_set_pending(33);
        sim_cpu_checkpoint();
    });
    EXPECT_EQ(r.outcome, SimOutcomeModelError);
    // The message gives the exception number, 33 + 16 = 49, and not the interrupt number.
    EXPECT_EQ(r.message, "sim: exception 49 taken with no handler");
}

TEST(SimCpuRun, MainThatReturnsEndsTheRun) {
    SimDeviceResult r = kernel_run([] {});
    EXPECT_EQ(r.outcome, SimOutcomeCrashed);
    EXPECT_EQ(r.message, "main returned");
}

namespace {

struct IsrLevelCase {
    const char* name;
    uint8_t priority; // NVIC priority byte of the interrupt calling the kernel
    SimOutcome outcome;
    const char* trace;
};

// 0x50 is the most urgent level that may still call the kernel. With four priority bits, 0x40 is
// the very next step up, so the last two rows pin the limit from both sides.
const IsrLevelCase kIsrLevelCases[] = {
    {"lowest level", 0xF0, SimOutcomeIdle, "1 sent 1\n1 got 5\n"},
    {"kernel level", 0x50, SimOutcomeIdle, "1 sent 1\n1 got 5\n"},
    // More urgent than the kernel's level: a kernel assert.
    {"above kernel level", 0x40, SimOutcomeCrashed, "1 FreeRTOS Assert\n"},
};

// Carries the test parameter into the firmware lambdas, which cannot capture. It is set before
// kernel_run.
const IsrLevelCase* g_level;

// GoogleTest finds this through the argument's namespace and prints a failing case by its name
// instead of its raw bytes.
void PrintTo(const IsrLevelCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class SimCpuKernelCallLevel : public ::testing::TestWithParam<IsrLevelCase> {};

TEST_P(SimCpuKernelCallLevel, KernelCallsAreAllowedOnlyAtOrBelowTheKernelLevel) {
    g_level = &GetParam();
    SimDeviceResult r = kernel_run([] {
        g_queue = xQueueCreateStatic(4, 1, g_queue_storage, &g_queue_memory);
        kernel_test_irq_at(
            1 * kMs + 10, 20,
            [] {
                uint8_t v = 5;
                BaseType_t woken = pdFALSE;
                BaseType_t ok = xQueueSendFromISR(g_queue, &v, &woken);
                kernel_trace("sent %ld", (long)ok);
                portYIELD_FROM_ISR(woken);
            },
            g_level->priority);
        kernel_test_task_start(&g_task, "Rx", 3, [](void*) {
            uint8_t v = 0;
            xQueueReceive(g_queue, &v, portMAX_DELAY);
            kernel_trace("got %u", v);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, g_level->outcome) << r.message;
    EXPECT_EQ(kernel_trace_text(), g_level->trace);
}

INSTANTIATE_TEST_SUITE_P(Cases, SimCpuKernelCallLevel, ::testing::ValuesIn(kIsrLevelCases), KernelCaseName());

// Kernel critical sections hold back kernel-level interrupts only; a more
// urgent interrupt runs inside them.
TEST(SimCpuRun, CriticalSectionDefersOnlyKernelLevelInterrupts) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_irq_at(
            1 * kMs + 100, 21, [] { kernel_trace("kernel-level irq"); }, 0xA0);
        kernel_test_irq_at(
            1 * kMs + 100, 22, [] { kernel_trace("urgent irq"); }, 0x20);
        kernel_test_task_start(&g_task, "T", 3, [](void*) {
            vTaskDelay(1);
            taskENTER_CRITICAL();
            sim_cpu_spend_ns(500000);
            kernel_trace("leaving critical");
            taskEXIT_CRITICAL();
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "1 urgent irq\n1 leaving critical\n1 kernel-level irq\n");
}

TEST(SimCpuRun, IdleDeviceStillRunsLaterEventsBeforeItStops) {
    static int fired;
    SimDeviceResult r = kernel_run([] {
        sim_event_schedule_at(
            90 * kMs, [](void*) { fired++; }, nullptr);
        kernel_test_task_start(&g_task, "T", 3, [](void*) { vTaskSuspend(nullptr); });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(r.end_ns, 90 * kMs);
}
