// Queues: statuses and time-outs in virtual time, item order, which waiter
// is served, and the interrupt forms with the "higher priority task woken"
// rule.
#include <gtest/gtest.h>

#include "queue.h"
#include "sim/core/sim_cpu.h"
#include "tests/kernel/kernel_test_cases.h"
#include "tests/kernel/kernel_test_support.h"

namespace {

// Exercises queues from tasks and interrupt handlers and judges each kernel run by its
// tick-stamped trace. In most tests make_queue lays a queue of 32-bit items over shared static
// memory before the tasks start; receiver_body, sender_body and send_isr then reach it through
// g_queue. Relative priorities decide the order of the lines: a task's call that wakes a higher
// priority task returns only after that task has run, so the woken task's line comes first. The
// parameterised tests take their settings and expected traces from tables, through a global
// pointer set before the run.
KernelTestTask g_a, g_b, g_c, g_d;
StaticQueue_t g_queue_memory;
// Room for four items; make_queue must not be asked for more, as the create call is given no
// storage size to check against.
uint32_t g_storage[4];
QueueHandle_t g_queue;

void make_queue(UBaseType_t length) {
    g_queue = xQueueGenericCreateStatic(
        length, sizeof(uint32_t), reinterpret_cast<uint8_t*>(g_storage), &g_queue_memory, queueQUEUE_TYPE_BASE);
}

// The argument doubles as the name in the trace. The wait has no limit, so the line appears when
// an item reaches this task, and its position shows when the task was served.
void receiver_body(void* p) {
    uint32_t v = 0;
    BaseType_t ok = xQueueReceive(g_queue, &v, portMAX_DELAY);
    kernel_trace("%s got %lu (%ld)", static_cast<const char*>(p), (unsigned long)v, (long)ok);
    vTaskSuspend(nullptr);
}

struct TimeoutCase {
    const char* name;
    bool send; // send to a full queue, else receive from an empty one
    TickType_t timeout;
    const char* trace; // result and the tick it came at
};

const TimeoutCase kTimeoutCases[] = {
    {"send, no wait", true, 0, "0 result 0\n"},
    {"send, 10 ticks", true, 10, "10 result 0\n"},
    {"receive, no wait", false, 0, "0 result 0\n"},
    {"receive, 10 ticks", false, 10, "10 result 0\n"},
};

const TimeoutCase* g_case;

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class KernelQueueTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(KernelQueueTimeout, FailsAfterExactlyTheTimeOut) {
    // Must be in place before kernel_run, since the task reads its send flag and time-out through
    // the pointer.
    g_case = &GetParam();
    SimDeviceResult r = kernel_run([] {
        make_queue(1);
        kernel_test_task_start(&g_a, "T", 3, [](void*) {
            uint32_t v = 7;
            // The one slot is filled first, without waiting, so the send that is measured finds
            // the queue full and fails at tick 0 or 10; nobody ever receives.
            if (g_case->send) {
                (void)xQueueGenericSend(g_queue, &v, 0, queueSEND_TO_BACK);
                kernel_trace("result %ld", (long)xQueueGenericSend(g_queue, &v, g_case->timeout, queueSEND_TO_BACK));
            } else {
                // Nothing has been sent, so the queue is empty and the wait runs out.
                kernel_trace("result %ld", (long)xQueueReceive(g_queue, &v, g_case->timeout));
            }
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), g_case->trace);
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelQueueTimeout, ::testing::ValuesIn(kTimeoutCases), KernelCaseName());

TEST(KernelQueue, KeepsOrderWithFrontAndOverwrite) {
    SimDeviceResult r = kernel_run([] {
        make_queue(4);
        kernel_test_task_start(&g_a, "T", 3, [](void*) {
            uint32_t v;
            v = 1;
            xQueueSendToBack(g_queue, &v, 0);
            v = 2;
            xQueueSendToBack(g_queue, &v, 0);
            v = 0;
            // Goes ahead of the 1 and 2 already queued, which makes the final order 0, 1, 2, 3.
            xQueueSendToFront(g_queue, &v, 0);
            v = 3;
            xQueueSendToBack(g_queue, &v, 0);
            v = 4;
            // The fifth send fails on the full queue and changes nothing, so the counts are the
            // same whichever argument is evaluated first.
            kernel_trace("full %ld waiting %lu spaces %lu", (long)xQueueSendToBack(g_queue, &v, 0),
                (unsigned long)uxQueueMessagesWaiting(g_queue), (unsigned long)uxQueueSpacesAvailable(g_queue));
            // 99 is never queued, so a peek that writes nothing would show. The peek leaves the
            // item in place: the loop below still gets 0 first.
            uint32_t peeked = 99;
            xQueuePeek(g_queue, &peeked, 0);
            std::string got;
            while (xQueueReceive(g_queue, &v, 0) == pdPASS) got += std::to_string(v);
            kernel_trace("peek %lu order %s", (unsigned long)peeked, got.c_str());
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "0 full 0 waiting 4 spaces 0\n0 peek 0 order 0123\n");
}

TEST(KernelQueue, OverwriteReplacesTheOnlyItem) {
    static StaticQueue_t memory;
    static uint32_t slot;
    SimDeviceResult r = kernel_run([] {
        // xQueueOverwrite is for queues of length 1 only.
        g_queue = xQueueCreateStatic(1, sizeof(uint32_t), reinterpret_cast<uint8_t*>(&slot), &memory);
        kernel_test_task_start(&g_a, "T", 3, [](void*) {
            uint32_t v = 5;
            xQueueOverwrite(g_queue, &v);
            v = 6;
            // The slot still holds 5, so a plain send would fail here; the overwrite succeeds, the
            // receive yields 6 and nothing is left.
            BaseType_t ok = xQueueOverwrite(g_queue, &v);
            xQueueReceive(g_queue, &v, 0);
            kernel_trace(
                "%ld %lu left %lu", (long)ok, (unsigned long)v, (unsigned long)uxQueueMessagesWaiting(g_queue));
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "0 1 6 left 0\n");
}

// Waiters are served by priority; equal priorities in the order they came.
TEST(KernelQueue, WakesTheHighestPriorityWaiterFirst) {
    SimDeviceResult r = kernel_run([] {
        make_queue(4);
        // The start order does not decide who is served: the receivers at 4, 3 and 2 all run and
        // block before sender, at priority 1, gets the processor.
        kernel_test_task_start(&g_a, "low", 2, receiver_body, (void*)"low");
        kernel_test_task_start(&g_b, "high", 4, receiver_body, (void*)"high");
        kernel_test_task_start(&g_c, "mid1", 3, receiver_body, (void*)"mid1");
        kernel_test_task_start(&g_d, "sender", 1, [](void*) {
            // mid2 starts waiting after mid1 (created now, runs at once).
            static KernelTestTask mid2;
            kernel_test_task_start(&mid2, "mid2", 3, receiver_body, (void*)"mid2");
            for (uint32_t v = 1; v <= 4; v++) {
                // Finds the queue empty each time, since the woken receiver takes the item and
                // prints before the call returns; so no wait is needed and "got" precedes "sent".
                xQueueSend(g_queue, &v, 0);
                kernel_trace("sent %lu", (unsigned long)v);
            }
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    // Each receiver outranks the sender, so it runs as soon as it is woken.
    EXPECT_EQ(kernel_trace_text(),
        "0 high got 1 (1)\n0 sent 1\n0 mid1 got 2 (1)\n0 sent 2\n0 mid2 got 3 (1)\n0 sent 3\n0 low got 4 (1)\n"
        "0 sent 4\n");
}

void sender_body(void* p) {
    // The argument carries the number itself, not an address; going through uintptr_t makes the
    // narrowing to 32 bits explicit.
    const uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    BaseType_t ok = xQueueSend(g_queue, &v, portMAX_DELAY);
    kernel_trace("sent %lu (%ld)", (unsigned long)v, (long)ok);
    vTaskSuspend(nullptr);
}

// A reset empties a full queue: every sender that waited for room is woken
// and gets its item in, in the order they would be served. With one woken
// only, the second would wait for ever beside a free slot.
TEST(KernelQueue, ResetWakesEveryWaitingSender) {
    SimDeviceResult r = kernel_run([] {
        make_queue(2);
        kernel_test_task_start(&g_a, "resetter", 1, [](void*) {
            uint32_t v = 1;
            xQueueSend(g_queue, &v, 0);
            v = 2;
            xQueueSend(g_queue, &v, 0);
            // Both outrank this task: they run now and block on the full queue.
            kernel_test_task_start(&g_b, "s10", 2, sender_body, reinterpret_cast<void*>(uintptr_t(10)));
            kernel_test_task_start(&g_c, "s20", 2, sender_body, reinterpret_cast<void*>(uintptr_t(20)));
            kernel_trace("before reset %lu", (unsigned long)uxQueueMessagesWaiting(g_queue));
            // Drops 1 and 2 and wakes both senders, which outrank this task: they store 10 and 20
            // before the call returns, so the count after the reset is 2 and not 0.
            kernel_trace("reset %ld", (long)xQueueReset(g_queue));
            kernel_trace("after reset %lu", (unsigned long)uxQueueMessagesWaiting(g_queue));
            uint32_t got = 0;
            while (xQueueReceive(g_queue, &got, 0) == pdPASS) kernel_trace("got %lu", (unsigned long)got);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(),
        "0 before reset 2\n0 sent 10 (1)\n0 sent 20 (1)\n0 reset 1\n0 after reset 2\n0 got 10\n0 got 20\n");
}

// A reset leaves the queue empty, so a task waiting to receive stays blocked
// until an item really arrives.
TEST(KernelQueue, ResetLeavesWaitingReceiversBlocked) {
    SimDeviceResult r = kernel_run([] {
        make_queue(2);
        kernel_test_task_start(&g_a, "resetter", 1, [](void*) {
            kernel_test_task_start(&g_b, "receiver", 2, receiver_body, (void*)"receiver");
            // The receiver outranks this task and is already blocked. If the reset released it,
            // its line would come before "sending"; instead five ticks pass in silence.
            kernel_trace("reset %ld", (long)xQueueReset(g_queue));
            vTaskDelay(5);
            kernel_trace("sending");
            uint32_t v = 7;
            xQueueSend(g_queue, &v, 0);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "0 reset 1\n5 sending\n5 receiver got 7 (1)\n");
}

TEST(KernelQueue, BlockedSenderContinuesWhenRoomAppears) {
    SimDeviceResult r = kernel_run([] {
        make_queue(1);
        kernel_test_task_start(&g_a, "sender", 3, [](void*) {
            uint32_t v = 1;
            xQueueSend(g_queue, &v, 0);
            v = 2;
            // Blocks at tick 0 on the full queue; 50 ticks are well beyond the take at tick 7, so
            // the send ends by success and not by time-out.
            BaseType_t ok = xQueueSend(g_queue, &v, 50);
            kernel_trace("second send %ld", (long)ok);
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_b, "taker", 2, [](void*) {
            vTaskDelay(7);
            uint32_t v = 0;
            // Frees the slot and wakes the sender, which runs at once and puts 2 in before this
            // call returns. So "second send" comes before "took 1", and the next receive finds the
            // 2.
            xQueueReceive(g_queue, &v, 0);
            kernel_trace("took %lu", (unsigned long)v);
            xQueueReceive(g_queue, &v, 0);
            kernel_trace("took %lu", (unsigned long)v);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "7 second send 1\n7 took 1\n7 took 2\n");
}

namespace {

BaseType_t g_isr_woken;
BaseType_t g_isr_result;

void send_isr() {
    uint32_t v = 42;
    // Cleared before the call, because the FromISR functions set the flag to pdTRUE when needed
    // and leave it alone otherwise.
    g_isr_woken = pdFALSE;
    g_isr_result = xQueueSendFromISR(g_queue, &v, &g_isr_woken);
    kernel_trace("isr sent %ld woken %ld", (long)g_isr_result, (long)g_isr_woken);
    kernel_test_isr_exit(g_isr_woken);
}

struct IsrCase {
    const char* name;
    UBaseType_t receiver_priority; // the busy task runs at 3
    const char* trace;
};

const IsrCase kIsrCases[] = {
    // A woken task above the interrupted one runs as soon as the handler ends.
    {"receiver above", 4, "2 isr sent 1 woken 1\n2 receiver got 42 (1)\n4 busy done\n"},
    // Below it, the interrupted task goes on and the flag stays false.
    {"receiver below", 2, "2 isr sent 1 woken 0\n4 busy done\n4 receiver got 42 (1)\n"},
};

const IsrCase* g_isr_case;

void PrintTo(const IsrCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class KernelQueueFromIsr : public ::testing::TestWithParam<IsrCase> {};

TEST_P(KernelQueueFromIsr, SwitchesOnlyForAHigherPriorityTask) {
    g_isr_case = &GetParam();
    SimDeviceResult r = kernel_run([] {
        make_queue(1);
        // Lands inside busy's stretch from tick 1 to 4, so the handler interrupts a task at
        // priority 3 in both cases.
        kernel_test_irq_at(2 * kMs + 500, 40, send_isr);
        kernel_test_task_start(&g_a, "receiver", g_isr_case->receiver_priority, receiver_body, (void*)"receiver");
        kernel_test_task_start(&g_b, "busy", 3, [](void*) {
            vTaskDelay(1); // the receiver starts waiting first
            sim_cpu_spend_ns(3 * kMs);
            kernel_trace("busy done");
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), g_isr_case->trace);
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelQueueFromIsr, ::testing::ValuesIn(kIsrCases), KernelCaseName());

TEST(KernelQueue, InterruptFormsNeverWait) {
    SimDeviceResult r = kernel_run([] {
        make_queue(1);
        kernel_test_irq_at(1 * kMs + 1000, 41, [] {
            uint32_t v = 9;
            BaseType_t woken = pdFALSE;
            BaseType_t first = xQueueSendFromISR(g_queue, &v, &woken);
            // The first send took the only slot, so this one returns 0 at once, where the task
            // form could have waited for room.
            BaseType_t second = xQueueSendFromISR(g_queue, &v, &woken);
            uint32_t out = 0;
            // Takes the 9 out again, so the next receive finds the queue empty and also returns 0
            // at once.
            BaseType_t got = xQueueReceiveFromISR(g_queue, &out, &woken);
            BaseType_t empty = xQueueReceiveFromISR(g_queue, &out, &woken);
            // No task uses this queue, so woken stays false and the handler has no switch to
            // request.
            kernel_trace("send %ld full %ld receive %ld (%lu) empty %ld waiting %lu", (long)first, (long)second,
                (long)got, (unsigned long)out, (long)empty, (unsigned long)uxQueueMessagesWaitingFromISR(g_queue));
        });
        kernel_test_task_start(&g_a, "T", 3, [](void*) {
            vTaskDelay(5);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "1 send 1 full 0 receive 1 (9) empty 0 waiting 0\n");
}

TEST(KernelQueue, RefusesCreationWithoutMemoryOrWithMismatchedStorage) {
    static StaticQueue_t memory;
    static uint8_t storage[8];
    // Each refused call breaks one rule: queue memory present, length above 0, and storage and
    // item size given together. Creation needs no running scheduler.
    EXPECT_EQ(xQueueGenericCreateStatic(2, 4, storage, nullptr, queueQUEUE_TYPE_BASE), nullptr);
    EXPECT_EQ(xQueueGenericCreateStatic(0, 4, storage, &memory, queueQUEUE_TYPE_BASE), nullptr);
    EXPECT_EQ(xQueueGenericCreateStatic(2, 4, nullptr, &memory, queueQUEUE_TYPE_BASE), nullptr);
    EXPECT_EQ(xQueueGenericCreateStatic(2, 0, storage, &memory, queueQUEUE_TYPE_BASE), nullptr);
    // The storage holds exactly 2 items of 4 bytes. With static memory the handle is the address
    // of the queue structure itself.
    EXPECT_EQ(xQueueGenericCreateStatic(2, 4, storage, &memory, queueQUEUE_TYPE_BASE),
        reinterpret_cast<QueueHandle_t>(&memory));
}

// A handler that wakes a task but does not ask for the switch: the woken
// task runs at the next tick at the latest (here the busy task keeps the
// processor until then).
TEST(KernelQueue, WokenTaskRunsByTheNextTickWhenTheHandlerDoesNotYield) {
    SimDeviceResult r = kernel_run([] {
        make_queue(1);
        kernel_test_irq_at(1 * kMs + 300000, 42, [] {
            uint32_t v = 3;
            BaseType_t woken = pdFALSE;
            xQueueSendFromISR(g_queue, &v, &woken);
            // Reports woken as 1 but makes no switch request, so Rx, ready since 1.3 ms, has to
            // wait for the tick at 2 ms.
            kernel_trace("isr woken %ld, no yield", (long)woken);
        });
        kernel_test_irq_at(5 * kMs + 300000, 43, [] {
            uint32_t v = 4;
            // The flag pointer may be null when the handler does not use it. Busy has suspended by
            // now, so the idle task is interrupted and Rx runs at 5.3 ms.
            xQueueSendFromISR(g_queue, &v, nullptr);
        });
        kernel_test_task_start(&g_a, "Rx", 4, [](void*) {
            for (int i = 0; i < 2; i++) {
                uint32_t v = 0;
                xQueueReceive(g_queue, &v, portMAX_DELAY);
                kernel_trace("got %lu at %llu us", (unsigned long)v, (unsigned long long)(sim_clock_now_ns() / 1000));
            }
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_b, "Busy", 2, [](void*) {
            // Covers the interrupt at 1.3 ms, so a lower priority task that does not block is
            // running when Rx becomes ready.
            sim_cpu_spend_ns(2 * kMs);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    // First wake: Busy runs until the tick at 2 ms. Second: only the idle
    // task ran, and it gives way at once.
    EXPECT_EQ(kernel_trace_text(), "1 isr woken 1, no yield\n2 got 3 at 2000 us\n5 got 4 at 5300 us\n");
}
