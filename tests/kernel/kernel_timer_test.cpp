// Software timers and deferred calls in the "TimersSrv" task: one-shot and
// periodic expiry, restart, period change, stop, interrupt start, catching
// up missed periods.
#include <gtest/gtest.h>

#include "sim/core/sim_cpu.h"
#include "tests/kernel/kernel_test_support.h"
#include "timers.h"

namespace {

KernelTestTask g_a;
StaticTimer_t g_memory[2];
TimerHandle_t g_once, g_periodic;

void callback(TimerHandle_t t) {
    kernel_trace(
        "%s fired in %s id %ld", pcTimerGetName(t), pcTaskGetName(nullptr), (long)(intptr_t)pvTimerGetTimerID(t));
}

void make_timers() {
    g_once = xTimerCreateStatic("once", 5, pdFALSE, (void*)1, callback, &g_memory[0]);
    g_periodic = xTimerCreateStatic("tick", 4, pdTRUE, (void*)2, callback, &g_memory[1]);
}

} // namespace

TEST(KernelTimer, OneShotFiresOnceAndPeriodicKeepsItsPeriod) {
    SimDeviceResult r = kernel_run([] {
        make_timers();
        kernel_test_task_start(&g_a, "Ctl", 3, [](void*) {
            vTaskDelay(1);
            xTimerStart(g_once, 0);
            xTimerStart(g_periodic, 0);
            kernel_trace("active %ld %ld", (long)xTimerIsTimerActive(g_once), (long)xTimerIsTimerActive(g_periodic));
            vTaskDelay(12);
            kernel_trace("active %ld %ld", (long)xTimerIsTimerActive(g_once), (long)xTimerIsTimerActive(g_periodic));
            xTimerStop(g_periodic, 0);
            vTaskDelay(10);
            kernel_trace("stopped");
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    // At tick 13 Ctl outranks the service task and stops the timer before
    // the service task gets to its expiry.
    EXPECT_EQ(kernel_trace_text(),
        "1 active 0 0\n5 tick fired in TimersSrv id 2\n6 once fired in TimersSrv id 1\n"
        "9 tick fired in TimersSrv id 2\n13 active 0 1\n23 stopped\n");
}

// A command takes effect when the service task runs, but times count from
// when it was issued; a reset of a running timer counts from the reset.
TEST(KernelTimer, ResetRestartsFromNowAndPeriodChangeStartsADormantTimer) {
    SimDeviceResult r = kernel_run([] {
        make_timers();
        kernel_test_task_start(&g_a, "Ctl", 3, [](void*) {
            xTimerStart(g_once, 0);
            vTaskDelay(3);
            xTimerReset(g_once, 0); // fires at 3 + 5
            xTimerChangePeriod(g_periodic, 10, 0);
            vTaskDelay(1); // the service task applies the commands
            kernel_trace("period %lu", (unsigned long)xTimerGetPeriod(g_periodic));
            vTaskDelay(13);
            xTimerStop(g_periodic, 0);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "4 period 10\n8 once fired in TimersSrv id 1\n13 tick fired in TimersSrv id 2\n");
}

TEST(KernelTimer, StartsFromAnInterruptHandler) {
    SimDeviceResult r = kernel_run([] {
        make_timers();
        kernel_test_irq_at(2 * kMs + 10, 80, [] {
            BaseType_t woken = pdFALSE;
            BaseType_t ok = xTimerStartFromISR(g_once, &woken);
            kernel_trace("isr start %ld woken %ld", (long)ok, (long)woken);
            kernel_test_isr_exit(woken);
        });
        kernel_test_task_start(&g_a, "Idle-ish", 1, [](void*) { vTaskSuspend(nullptr); });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "2 isr start 1 woken 1\n7 once fired in TimersSrv id 1\n");
}

// The service task (priority 2) is kept from running by a busy task; once
// it runs, a periodic timer fires once for every period it missed.
TEST(KernelTimer, PeriodicTimerCatchesUpMissedPeriods) {
    SimDeviceResult r = kernel_run([] {
        make_timers();
        kernel_test_task_start(&g_a, "Busy", 3, [](void*) {
            xTimerStart(g_periodic, 0);
            vTaskDelay(1); // the service task takes the start command
            sim_cpu_spend_ns(14 * kMs);
            kernel_trace("busy done");
            vTaskDelay(3);
            xTimerStop(g_periodic, 0);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(),
        "15 busy done\n15 tick fired in TimersSrv id 2\n15 tick fired in TimersSrv id 2\n"
        "15 tick fired in TimersSrv id 2\n16 tick fired in TimersSrv id 2\n");
}

TEST(KernelTimer, PendedFunctionRunsInTheServiceTask) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "Ctl", 3, [](void*) {
            BaseType_t ok = xTimerPendFunctionCall(
                [](void* p, uint32_t n) {
                    kernel_trace("called in %s with %s %lu", pcTaskGetName(nullptr), (const char*)p, (unsigned long)n);
                },
                (void*)"text", 7, 0);
            kernel_trace("queued %ld", (long)ok);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "0 queued 1\n0 called in TimersSrv with text 7\n");
}

TEST(KernelTimer, RefusesAZeroPeriodOrNoCallback) {
    static StaticTimer_t memory;
    EXPECT_EQ(xTimerCreateStatic("t", 0, pdFALSE, nullptr, callback, &memory), nullptr);
    EXPECT_EQ(xTimerCreateStatic("t", 1, pdFALSE, nullptr, nullptr, &memory), nullptr);
    EXPECT_EQ(xTimerCreateStatic("t", 1, pdFALSE, nullptr, callback, nullptr), nullptr);
}
