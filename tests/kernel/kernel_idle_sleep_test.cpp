// The idle task with a low-power hook that waits for an interrupt (as the
// HAL's hook does while some component keeps the device awake): waits still
// end on time, ticks that fall in the sleep are counted, and interrupts
// wake the sleeper.
#include <gtest/gtest.h>

#include "opal_hal/regs/core_cm33.h"
#include "queue.h"
#include "sim/core/sim_cpu.h"
#include "tests/kernel/kernel_test_support.h"

namespace {

KernelTestTask g_task;
int g_sleeps;
StaticQueue_t g_queue_memory;
uint8_t g_queue_storage[1];
QueueHandle_t g_queue;

} // namespace

// This binary's hook: the kernel calls it with the scheduler suspended.
extern "C" void vPortSuppressTicksAndSleep(TickType_t) {
    g_sleeps++;
    __WFI();
}

TEST(KernelIdleSleep, DelaysEndOnTimeWhenIdleWaitsForInterrupts) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_task, "Sleeper", 3, [](void*) {
            for (TickType_t d : {1u, 7u, 250u}) {
                vTaskDelay(d);
                kernel_trace("after %lu at %llu us", (unsigned long)d, (unsigned long long)(sim_clock_now_ns() / 1000));
            }
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "1 after 1 at 1000 us\n8 after 7 at 8000 us\n258 after 250 at 258000 us\n");
    EXPECT_GT(g_sleeps, 0);
}

TEST(KernelIdleSleep, InterruptWakesTheSleepingIdleTask) {
    SimDeviceResult r = kernel_run([] {
        g_queue = xQueueCreateStatic(1, 1, g_queue_storage, &g_queue_memory);
        kernel_test_irq_at(3 * kMs + 400000, 44, [] {
            uint8_t v = 1;
            BaseType_t woken = pdFALSE;
            xQueueSendFromISR(g_queue, &v, &woken);
            portYIELD_FROM_ISR(woken);
        });
        kernel_test_task_start(&g_task, "Rx", 3, [](void*) {
            uint8_t v = 0;
            xQueueReceive(g_queue, &v, portMAX_DELAY);
            kernel_trace("got %u at %llu us", v, (unsigned long long)(sim_clock_now_ns() / 1000));
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    // The task runs when the scheduler resumes after the sleep, at once.
    EXPECT_EQ(kernel_trace_text(), "3 got 1 at 3400 us\n");
}
