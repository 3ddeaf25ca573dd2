// Determinism: the same run gives the same trace, virtual nanoseconds and
// tick stamps included, however the host schedules its threads.
//
// Each run needs a fresh process (firmware globals cannot be reset), so the
// test forks one child per run while it is still single-threaded, and
// compares what the children report.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "queue.h"
#include "semphr.h"
#include "sim/core/sim_cpu.h"
#include "tests/kernel/kernel_test_support.h"
#include "timers.h"

namespace {

KernelTestTask g_producer, g_consumer, g_busy1, g_busy2;
StaticQueue_t g_queue_memory;
uint32_t g_queue_storage[3];
QueueHandle_t g_queue;
StaticSemaphore_t g_sem_memory;
SemaphoreHandle_t g_sem;
StaticTimer_t g_timer_memory;

void trace_ns(const char* what) { kernel_trace("%s at %llu ns", what, (unsigned long long)sim_clock_now_ns()); }

// A device interrupt every 333 us gives the semaphore, 40 times.
void interrupt_source(void* count) {
    intptr_t n = (intptr_t)count;
    sim_irq_set_pending(30);
    if (n > 1) sim_event_schedule_in(333000, interrupt_source, (void*)(n - 1));
}

void scenario() {
    g_queue = xQueueCreateStatic(3, sizeof(uint32_t), reinterpret_cast<uint8_t*>(g_queue_storage), &g_queue_memory);
    g_sem = xSemaphoreCreateBinaryStatic(&g_sem_memory);
    sim_irq_set_handler(30, [] {
        BaseType_t woken = pdFALSE;
        xSemaphoreGiveFromISR(g_sem, &woken);
        portYIELD_FROM_ISR(woken);
    });
    sim_irq_set_priority(30, 0xA0);
    sim_irq_enable(30);
    sim_event_schedule_at(100000, interrupt_source, (void*)40);
    TimerHandle_t timer = xTimerCreateStatic(
        "t", 3, pdTRUE, nullptr,
        [](TimerHandle_t t) {
            static int runs;
            trace_ns("timer");
            if (++runs == 10) xTimerStop(t, 0);
        },
        &g_timer_memory);
    xTimerStart(timer, 0);
    kernel_test_task_start(&g_producer, "Producer", 5, [](void*) {
        for (uint32_t i = 0; i < 20; i++) {
            xSemaphoreTake(g_sem, portMAX_DELAY);
            xQueueSend(g_queue, &i, 2);
            trace_ns("produced");
        }
        vTaskSuspend(nullptr);
    });
    kernel_test_task_start(&g_consumer, "Consumer", 4, [](void*) {
        uint32_t v;
        while (xQueueReceive(g_queue, &v, 7) == pdPASS) {
            sim_cpu_spend_ns(700000);
            trace_ns("consumed");
        }
        trace_ns("consumer timed out");
        vTaskSuspend(nullptr);
    });
    for (KernelTestTask* t : {&g_busy1, &g_busy2}) {
        kernel_test_task_start(t, t == &g_busy1 ? "Busy1" : "Busy2", 3, [](void*) {
            for (int i = 0; i < 6; i++) {
                sim_cpu_spend_ns(450000);
                trace_ns(pcTaskGetName(nullptr));
            }
            vTaskSuspend(nullptr);
        });
    }
    vTaskStartScheduler();
}

// Runs the scenario in a child process and returns its trace and outcome.
std::string run_in_child() {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        SimDeviceResult r = kernel_run(scenario, 200 * kMs);
        std::string out =
            kernel_trace_text() + "outcome " + sim_outcome_name(r.outcome) + " at " + std::to_string(r.end_ns) + "\n";
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += (size_t)n;
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

} // namespace

TEST(KernelDeterminism, SameRunGivesTheSameTraceToTheNanosecond) {
    std::string first = run_in_child();
    std::string second = run_in_child();
    EXPECT_EQ(first, second);
    if (getenv("KERNEL_TRACE_SHOW")) printf("%s", first.c_str());
    // The trace has real content: all items went through, both busy tasks
    // finished, the timer ran, and the run ended idle.
    EXPECT_NE(first.find("consumer timed out"), std::string::npos) << first;
    EXPECT_NE(first.find("Busy1"), std::string::npos);
    EXPECT_NE(first.find("Busy2"), std::string::npos);
    EXPECT_NE(first.find("timer"), std::string::npos);
    EXPECT_NE(first.find("outcome idle"), std::string::npos) << first;
    size_t consumed = 0;
    for (size_t p = first.find("consumed"); p != std::string::npos; p = first.find("consumed", p + 1)) consumed++;
    EXPECT_EQ(consumed, 20u);
}
