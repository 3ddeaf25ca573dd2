// Scheduling: priorities and preemption, time slicing, delays in virtual
// time, suspension and deletion, and the same trace on every run.
#include <gtest/gtest.h>

#include "tests/kernel/kernel_test_support.h"

namespace {

KernelTestTask g_a, g_b;

void delaying_body(void* p) {
    const char* name = static_cast<const char*>(p);
    for (int i = 0; i < 3; i++) {
        kernel_trace("%s", name);
        vTaskDelay(10);
    }
    vTaskSuspend(nullptr);
}

void two_delayers() {
    kernel_test_task_start(&g_a, "A", 5, delaying_body, (void*)"A");
    kernel_test_task_start(&g_b, "B", 6, delaying_body, (void*)"B");
    vTaskStartScheduler();
}

}  // namespace

TEST(KernelScheduler, HigherPriorityRunsFirstAndDelaysCountTicks) {
    SimDeviceResult r = kernel_run(two_delayers);
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "0 B\n0 A\n10 B\n10 A\n20 B\n20 A\n");
}
