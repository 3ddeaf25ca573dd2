// Mutexes (plain and recursive, with priority inheritance) and binary and
// counting semaphores, including the interrupt forms.
#include <gtest/gtest.h>

#include "semphr.h"
#include "sim/core/sim_cpu.h"
#include "tests/kernel/kernel_test_support.h"

namespace {

// Plays tasks of different priorities, and in one test interrupt handlers, against a single
// semaphore and checks the tick-stamped trace they leave. Each kernel run creates its own kind of
// semaphore in the same static memory before the scheduler starts, because the tasks, holder_name
// and give_isr all reach it through g_sem. Delays and sim_cpu_spend_ns set the timing: a delaying
// task lets lower priorities run, while a spending task keeps the processor unless a higher one
// becomes ready.
KernelTestTask g_low, g_mid, g_high;
StaticSemaphore_t g_memory;
SemaphoreHandle_t g_sem;

const char* holder_name() {
    // A null handle means nobody holds the mutex. It must not reach pcTaskGetName, which takes
    // null as the calling task and would name the wrong one.
    TaskHandle_t h = xSemaphoreGetMutexHolder(g_sem);
    return h ? pcTaskGetName(h) : "none";
}

} // namespace

TEST(KernelMutex, OnlyTheHolderCanGiveItBack) {
    SimDeviceResult r = kernel_run([] {
        g_sem = xSemaphoreCreateMutexStatic(&g_memory);
        kernel_test_task_start(&g_high, "Owner", 3, [](void*) {
            // The result goes into a variable first: C++ does not fix the order in which arguments
            // are evaluated, so holder_name in the same call could otherwise run before the take.
            long took = (long)xSemaphoreTake(g_sem, 0);
            kernel_trace("take %ld holder %s", took, holder_name());
            vTaskDelay(10);
            // Other has been blocked since tick 4 and is woken by this give, but at priority 2 it
            // cannot run yet, so the holder reads as none until Owner suspends.
            long gave = (long)xSemaphoreGive(g_sem);
            kernel_trace("give %ld holder %s", gave, holder_name());
            kernel_trace("give again %ld", (long)xSemaphoreGive(g_sem));
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_low, "Other", 2, [](void*) {
            kernel_trace("try %ld", (long)xSemaphoreTake(g_sem, 0));
            kernel_trace("wait %ld", (long)xSemaphoreTake(g_sem, 4));
            long foreign = (long)xSemaphoreGive(g_sem);
            kernel_trace("foreign give %ld holder %s", foreign, holder_name());
            long waited = (long)xSemaphoreTake(g_sem, 100);
            kernel_trace("wait long %ld holder %s", waited, holder_name());
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(),
        "0 take 1 holder Owner\n0 try 0\n4 wait 0\n4 foreign give 0 holder Owner\n"
        "10 give 1 holder none\n10 give again 0\n10 wait long 1 holder Other\n");
}

// The classic inversion: Low holds the mutex High wants while Mid would
// keep Low from running. Low inherits High's priority until it gives the
// mutex back.
TEST(KernelMutex, HolderInheritsTheWaitersPriorityUntilItGivesBack) {
    SimDeviceResult r = kernel_run([] {
        g_sem = xSemaphoreCreateMutexStatic(&g_memory);
        kernel_test_task_start(&g_low, "Low", 1, [](void*) {
            xSemaphoreTake(g_sem, portMAX_DELAY);
            vTaskDelay(2); // High and Mid become ready meanwhile
            kernel_trace("Low at %lu", (unsigned long)uxTaskPriorityGet(nullptr));
            // Uses processor time instead of delaying, from tick 2 to 5, so Mid would take over at
            // once if Low had not been raised to 3.
            sim_cpu_spend_ns(3 * kMs);
            xSemaphoreGive(g_sem);
            // Not reached until tick 10: the give drops Low to 1, and High and then Mid run first.
            kernel_trace("Low back at %lu", (unsigned long)uxTaskPriorityGet(nullptr));
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_mid, "Mid", 2, [](void*) {
            vTaskDelay(1);
            // Ready again at tick 2, the same tick as Low, so the trace shows which of the two the
            // kernel prefers.
            vTaskDelay(1);
            kernel_trace("Mid runs");
            sim_cpu_spend_ns(5 * kMs);
            kernel_trace("Mid done");
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_high, "High", 3, [](void*) {
            vTaskDelay(1);
            kernel_trace("High waits, Low at %lu", (unsigned long)uxTaskPriorityGet(g_low.handle));
            xSemaphoreTake(g_sem, portMAX_DELAY);
            kernel_trace("High has it, Low at %lu", (unsigned long)uxTaskPriorityGet(g_low.handle));
            xSemaphoreGive(g_sem);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    // Low runs at 3 from tick 2 to 5, ahead of Mid; Mid only gets the
    // processor once High has had the mutex.
    EXPECT_EQ(kernel_trace_text(),
        "1 High waits, Low at 1\n2 Low at 3\n5 High has it, Low at 1\n5 Mid runs\n10 Mid done\n"
        "10 Low back at 1\n");
}

TEST(KernelMutex, HolderDropsBackWhenTheWaiterGivesUp) {
    SimDeviceResult r = kernel_run([] {
        g_sem = xSemaphoreCreateMutexStatic(&g_memory);
        kernel_test_task_start(&g_low, "Low", 1, [](void*) {
            xSemaphoreTake(g_sem, portMAX_DELAY);
            vTaskDelay(2);
            kernel_trace("Low at %lu", (unsigned long)uxTaskPriorityGet(nullptr));
            // High's wait starts at tick 1 and ends at tick 4, inside this stretch from 2 to 8, so
            // the second reading finds Low back at 1 while it still holds the mutex.
            sim_cpu_spend_ns(6 * kMs);
            kernel_trace("Low at %lu", (unsigned long)uxTaskPriorityGet(nullptr));
            xSemaphoreGive(g_sem);
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_high, "High", 3, [](void*) {
            vTaskDelay(1);
            kernel_trace("High gives up %ld", (long)xSemaphoreTake(g_sem, 3));
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "2 Low at 3\n4 High gives up 0\n8 Low at 1\n");
}

TEST(KernelMutex, RecursiveMutexNeedsOneGivePerTake) {
    SimDeviceResult r = kernel_run([] {
        g_sem = xSemaphoreCreateRecursiveMutexStatic(&g_memory);
        kernel_test_task_start(&g_high, "Owner", 3, [](void*) {
            for (int i = 0; i < 3; i++) xSemaphoreTakeRecursive(g_sem, 0);
            // Lets Other run at tick 0, where its foreign give is refused and it blocks on the
            // take until the last give at tick 5.
            vTaskDelay(5);
            for (int i = 0; i < 3; i++) {
                // Takes are counted, so the holder stays Owner for two gives and the third
                // releases the mutex; the extra give below then fails because Owner no longer
                // holds it.
                BaseType_t ok = xSemaphoreGiveRecursive(g_sem);
                kernel_trace("give %d %ld holder %s", i, (long)ok, holder_name());
            }
            kernel_trace("extra give %ld", (long)xSemaphoreGiveRecursive(g_sem));
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_low, "Other", 2, [](void*) {
            kernel_trace("foreign give %ld", (long)xSemaphoreGiveRecursive(g_sem));
            long took = (long)xSemaphoreTakeRecursive(g_sem, portMAX_DELAY);
            kernel_trace("take %ld holder %s", took, holder_name());
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(),
        "0 foreign give 0\n5 give 0 1 holder Owner\n5 give 1 1 holder Owner\n5 give 2 1 holder none\n"
        "5 extra give 0\n5 take 1 holder Other\n");
}

namespace {

void give_isr() {
    BaseType_t woken = pdFALSE;
    // Sets woken only if the give readied a task above the interrupted one: true at 3 ms with
    // Waiter blocked, false at 6 ms with nobody waiting.
    BaseType_t ok = xSemaphoreGiveFromISR(g_sem, &woken);
    kernel_trace("isr give %ld woken %ld", (long)ok, (long)woken);
    kernel_test_isr_exit(woken);
}

} // namespace

TEST(KernelSemaphore, BinaryStartsEmptyAndAnInterruptGiveWakesTheWaiter) {
    SimDeviceResult r = kernel_run([] {
        g_sem = xSemaphoreCreateBinaryStatic(&g_memory);
        kernel_test_irq_at(3 * kMs + 10, 50, give_isr);
        kernel_test_irq_at(6 * kMs + 10, 51, give_isr);
        kernel_test_irq_at(6 * kMs + 20, 52, give_isr);
        kernel_test_task_start(&g_high, "Waiter", 3, [](void*) {
            kernel_trace("take now %ld", (long)xSemaphoreTake(g_sem, 0));
            kernel_trace("take %ld", (long)xSemaphoreTake(g_sem, portMAX_DELAY));
            // Keeps Waiter off the semaphore from tick 3 to 8, so the gives at 6 ms have no taker;
            // the first is stored and the second fails, leaving a count of 1.
            vTaskDelay(5);
            kernel_trace("count %lu", (unsigned long)uxSemaphoreGetCount(g_sem));
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    // The second give at 6 ms finds the semaphore already given.
    EXPECT_EQ(kernel_trace_text(),
        "0 take now 0\n3 isr give 1 woken 1\n3 take 1\n6 isr give 1 woken 0\n6 isr give 0 woken 0\n8 count 1\n");
}

TEST(KernelSemaphore, CountingStopsAtItsMaximum) {
    SimDeviceResult r = kernel_run([] {
        // Starts at 1 of 3, so two of the three gives fit ("110"), and the three units then
        // satisfy three of the four takes ("1110").
        g_sem = xSemaphoreCreateCountingStatic(3, 1, &g_memory);
        kernel_test_task_start(&g_high, "T", 3, [](void*) {
            std::string gives;
            for (int i = 0; i < 3; i++) gives += std::to_string(xSemaphoreGive(g_sem));
            std::string takes;
            for (int i = 0; i < 4; i++) takes += std::to_string(xSemaphoreTake(g_sem, 0));
            kernel_trace("gives %s takes %s", gives.c_str(), takes.c_str());
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "0 gives 110 takes 1110\n");
}

TEST(KernelSemaphore, RefusesACountingSemaphoreThatStartsAboveItsMaximum) {
    static StaticSemaphore_t memory;
    // Creation needs no running scheduler, hence no kernel_run. A maximum of 0 is refused too,
    // while starting exactly full, at 2 of 2, is allowed.
    EXPECT_EQ(xSemaphoreCreateCountingStatic(2, 3, &memory), nullptr);
    EXPECT_EQ(xSemaphoreCreateCountingStatic(0, 0, &memory), nullptr);
    EXPECT_NE(xSemaphoreCreateCountingStatic(2, 2, &memory), nullptr);
}
