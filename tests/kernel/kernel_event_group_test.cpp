// Event groups: waiting for any or all bits, clearing on exit, time-outs,
// what set and clear return, the interrupt forms deferred to the timer
// service task, and deletion with waiters.
#include <gtest/gtest.h>

#include "event_groups.h"
#include "sim/core/sim_cpu.h"
#include "tests/kernel/kernel_test_cases.h"
#include "tests/kernel/kernel_test_support.h"

namespace {

// Runs small scenarios on the simulated kernel and judges them by the text they leave behind. Each
// test hands kernel_run a lambda that builds the group in static memory, starts its tasks and then
// starts the scheduler; the code inside reports through kernel_trace, whose lines begin with the
// tick. After the run the test compares that text with the expected one, so order counts as much
// as values. The lambdas capture nothing, so the group and the current case are shared through
// globals that must be set before the tasks read them.
KernelTestTask g_a, g_b, g_c;
StaticEventGroup_t g_memory;
EventGroupHandle_t g_group;

struct WaitCase {
    const char* name;
    EventBits_t wait_for;
    BaseType_t clear_on_exit;
    BaseType_t wait_all;
    const char* trace; // the setter sets 0x1 at tick 2 and 0x2 at tick 4
};

// In the last case 0x4 never comes: 0x1 and 0x2 add up to 0x3, so the wait for 0x5 lasts its full
// 10 ticks, and nothing is cleared because the wait was not met.
const WaitCase kWaitCases[] = {
    {"any, keep", 0x3, pdFALSE, pdFALSE, "2 woke 0x1 left 0x1\n"},
    {"any, clear", 0x3, pdTRUE, pdFALSE, "2 woke 0x1 left 0x0\n"},
    {"all, keep", 0x3, pdFALSE, pdTRUE, "4 woke 0x3 left 0x3\n"},
    {"all, clear", 0x3, pdTRUE, pdTRUE, "4 woke 0x3 left 0x0\n"},
    // The time-out returns the bits as they are; the caller sees what is missing.
    {"all, time-out", 0x5, pdTRUE, pdTRUE, "10 woke 0x3 left 0x3\n"},
};

const WaitCase* g_case;

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class KernelEventGroupWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(KernelEventGroupWait, EndsAsTheModeSays) {
    g_case = &GetParam();
    SimDeviceResult r = kernel_run([] {
        g_group = xEventGroupCreateStatic(&g_memory);
        kernel_test_task_start(&g_a, "Waiter", 3, [](void*) {
            // Waiter outranks Setter, so it is blocked before Setter starts its first delay. The
            // result holds the bits from before any clearing, so it can differ from the value read
            // next: 0x3, then 0x0 for "all, clear".
            EventBits_t got =
                xEventGroupWaitBits(g_group, g_case->wait_for, g_case->clear_on_exit, g_case->wait_all, 10);
            kernel_trace("woke 0x%lx left 0x%lx", (unsigned long)got, (unsigned long)xEventGroupGetBits(g_group));
            // A task function must not return, so the task parks itself; with nothing left to run,
            // the outcome is idle.
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_b, "Setter", 2, [](void*) {
            vTaskDelay(2);
            xEventGroupSetBits(g_group, 0x1);
            vTaskDelay(2);
            xEventGroupSetBits(g_group, 0x2);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), g_case->trace);
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelEventGroupWait, ::testing::ValuesIn(kWaitCases), KernelCaseName());

TEST(KernelEventGroup, SetReturnsTheBitsAfterWokenWaitersClearedTheirs) {
    SimDeviceResult r = kernel_run([] {
        g_group = xEventGroupCreateStatic(&g_memory);
        kernel_test_task_start(&g_a, "Clearer", 3, [](void*) {
            xEventGroupWaitBits(g_group, 0x1, pdTRUE, pdFALSE, portMAX_DELAY);
            kernel_trace("Clearer woke");
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_b, "Keeper", 3, [](void*) {
            xEventGroupWaitBits(g_group, 0x1, pdFALSE, pdFALSE, portMAX_DELAY);
            kernel_trace("Keeper woke");
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_c, "Setter", 2, [](void*) {
            // Sets 0x5 in one call. Both waiters have priority 3, so they run and print before the
            // call returns to Setter; 0x5 without the cleared 0x1 leaves 0x4.
            EventBits_t after = xEventGroupSetBits(g_group, 0x1 | 0x4);
            kernel_trace("set returned 0x%lx", (unsigned long)after);
            EventBits_t before = xEventGroupClearBits(g_group, 0x4);
            kernel_trace(
                "clear returned 0x%lx now 0x%lx", (unsigned long)before, (unsigned long)xEventGroupGetBits(g_group));
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    // Both waiters are woken by the one set (Keeper waited first); the
    // clearing one removes 0x1 before the setter sees the bits.
    EXPECT_EQ(kernel_trace_text(), "0 Keeper woke\n0 Clearer woke\n0 set returned 0x4\n0 clear returned 0x4 now 0x0\n");
}

TEST(KernelEventGroup, InterruptSetRunsInTheTimerServiceTask) {
    // Static, so the handler can write them without a capture. The start value -1 is neither
    // pdPASS nor pdTRUE, so a handler that never ran fails the checks below.
    static BaseType_t queued = -1;
    static BaseType_t woken = -1;
    SimDeviceResult r = kernel_run([] {
        g_group = xEventGroupCreateStatic(&g_memory);
        kernel_test_irq_at(3 * kMs + 100, 60, [] {
            BaseType_t w = pdFALSE;
            queued = xEventGroupSetBitsFromISR(g_group, 0x10, &w);
            woken = w;
            // The set has only been handed to the timer service task, so the handler still reads
            // 0x0 here.
            kernel_trace("isr bits now 0x%lx", (unsigned long)xEventGroupGetBitsFromISR(g_group));
            // Asks for the switch on the way out; the service task then sets the bit, and Waiter,
            // at priority 1, follows within the same tick 3.
            kernel_test_isr_exit(w);
        });
        kernel_test_task_start(&g_a, "Waiter", 1, [](void*) {
            EventBits_t got = xEventGroupWaitBits(g_group, 0x10, pdFALSE, pdFALSE, portMAX_DELAY);
            kernel_trace("woke 0x%lx in %s", (unsigned long)got, pcTaskGetName(nullptr));
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(queued, pdPASS);
    // The timer service task (priority 2) outranks the idle task it interrupts.
    EXPECT_EQ(woken, pdTRUE);
    EXPECT_EQ(kernel_trace_text(), "3 isr bits now 0x0\n3 woke 0x10 in Waiter\n");
}

TEST(KernelEventGroup, InterruptClearIsDeferredToo) {
    SimDeviceResult r = kernel_run([] {
        g_group = xEventGroupCreateStatic(&g_memory);
        xEventGroupSetBits(g_group, 0x3);
        kernel_test_irq_at(2 * kMs + 100, 61, [] {
            BaseType_t queued = xEventGroupClearBitsFromISR(g_group, 0x1);
            kernel_trace("queued %ld bits 0x%lx", (long)queued, (unsigned long)xEventGroupGetBitsFromISR(g_group));
            // xEventGroupClearBitsFromISR has no woken flag to report through, so the switch is
            // requested unconditionally.
            kernel_test_isr_exit(pdTRUE);
        });
        kernel_test_task_start(&g_a, "Reader", 3, [](void*) {
            vTaskDelay(4);
            // By tick 4 the service task has done the clear: 0x3 without 0x1 is 0x2.
            kernel_trace("bits 0x%lx", (unsigned long)xEventGroupGetBits(g_group));
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "2 queued 1 bits 0x3\n4 bits 0x2\n");
}

TEST(KernelEventGroup, DeletingWakesWaitersWithNoBits) {
    SimDeviceResult r = kernel_run([] {
        g_group = xEventGroupCreateStatic(&g_memory);
        kernel_test_task_start(&g_a, "Waiter", 3, [](void*) {
            EventBits_t got = xEventGroupWaitBits(g_group, 0x1, pdFALSE, pdFALSE, portMAX_DELAY);
            kernel_trace("woke 0x%lx", (unsigned long)got);
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_b, "Deleter", 2, [](void*) {
            // A bit nobody waits for: Waiter stays blocked, and the group is not empty when it is
            // deleted, so the 0x0 Waiter wakes with comes from the deletion and not from the
            // group's value.
            xEventGroupSetBits(g_group, 0x2);
            vTaskDelay(3);
            vEventGroupDelete(g_group);
            kernel_trace("deleted");
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "3 woke 0x0\n3 deleted\n");
}

TEST(KernelEventGroup, SyncReleasesEveryoneWhenTheLastArrives) {
    SimDeviceResult r = kernel_run([] {
        g_group = xEventGroupCreateStatic(&g_memory);
        struct Party {
            const char* name;
            EventBits_t bit;
            TickType_t delay;
        };
        static const Party kParties[] = {{"P1", 0x1, 1}, {"P2", 0x2, 3}, {"P3", 0x4, 5}};
        static KernelTestTask tasks[3];
        for (int i = 0; i < 3; i++) {
            kernel_test_task_start(
                &tasks[i], kParties[i].name, 3,
                [](void* p) {
                    auto* party = static_cast<const Party*>(p);
                    vTaskDelay(party->delay);
                    // Sets the party's own bit and waits for 0x7 in one step. P3 completes the
                    // mask at tick 5 and so never blocks; it prints first because the woken P1 and
                    // P2 have the same priority and do not preempt it.
                    EventBits_t got = xEventGroupSync(g_group, party->bit, 0x7, portMAX_DELAY);
                    kernel_trace("%s through 0x%lx", party->name, (unsigned long)got);
                    vTaskSuspend(nullptr);
                },
                (void*)&kParties[i]);
        }
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "5 P3 through 0x7\n5 P1 through 0x7\n5 P2 through 0x7\n");
}
