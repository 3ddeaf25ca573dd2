// Stream buffers (trigger level, partial transfers, time-outs, interrupt
// sends) and task notifications (actions, slots, waits and takes).
#include <gtest/gtest.h>

#include <cstring>

#include "sim/core/sim_cpu.h"
#include "stream_buffer.h"
#include "tests/kernel/kernel_test_cases.h"
#include "tests/kernel/kernel_test_support.h"

namespace {

// Checks how bytes pass through a stream buffer and how notification slots carry values, between
// tasks and from interrupts. Most tests create tasks of different priority inside kernel_run, so a
// send or receive that wakes the higher task switches before the call returns, and the order of
// the trace lines proves it. The stream tests that start tasks share one static buffer, which
// make_buffer must set up before a task uses g_buffer. The refusal test calls the create functions
// directly, without a scheduler.
KernelTestTask g_a, g_b;
StaticStreamBuffer_t g_memory;
// One byte is kept free so that a full buffer can be told from an empty one; 9 bytes of storage
// therefore hold 8.
uint8_t g_storage[9]; // capacity 8
StreamBufferHandle_t g_buffer;

// Called at the start of a run. Creating the buffer again over the same memory resets it to empty,
// so bytes left by an earlier test are not seen.
void make_buffer(size_t trigger) {
    g_buffer = xStreamBufferCreateStatic(sizeof g_storage, trigger, g_storage, &g_memory);
}

// Receives twice with a limit of 20 ticks. In the tests that use it the first call gets the data
// and the second runs into its time-out, which shows as n = 0 and an empty text.
void receiver_body(void*) {
    char text[16];
    for (int i = 0; i < 2; i++) {
        // Asks for at most 15 of the 16 bytes, so the terminator written at text[n] stays inside
        // the array even when the request is filled.
        size_t n = xStreamBufferReceive(g_buffer, text, sizeof text - 1, 20);
        text[n] = 0;
        kernel_trace("got %zu '%s'", n, text);
    }
    vTaskSuspend(nullptr);
}

} // namespace

// A blocked receiver wakes once the trigger level is there, not before.
TEST(KernelStreamBuffer, ReceiverWakesAtTheTriggerLevel) {
    SimDeviceResult r = kernel_run([] {
        make_buffer(4);
        kernel_test_task_start(&g_a, "Rx", 3, receiver_body);
        kernel_test_task_start(&g_b, "Tx", 2, [](void*) {
            const char* parts[] = {"ab", "c", "def"};
            for (const char* p : parts) {
                vTaskDelay(2);
                // The third send wakes Rx, whose priority is higher, and Rx runs inside this call.
                // That is why "got 6" stands before "sent 3", and why the second receive counts
                // its 20 ticks from tick 6.
                size_t n = xStreamBufferSend(g_buffer, p, strlen(p), 0);
                kernel_trace("sent %zu", n);
            }
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    // 2 and 3 bytes stay below the trigger; the third send makes 6. The
    // second receive waits 20 ticks for more and returns empty.
    EXPECT_EQ(kernel_trace_text(), "2 sent 2\n4 sent 1\n6 got 6 'abcdef'\n6 sent 3\n26 got 0 ''\n");
}

TEST(KernelStreamBuffer, ReceiveTakesWhatIsThereWithoutWaiting) {
    SimDeviceResult r = kernel_run([] {
        make_buffer(4);
        kernel_test_task_start(&g_a, "T", 3, [](void*) {
            xStreamBufferSend(g_buffer, "xy", 2, 0);
            char text[8] = {};
            // A receive blocks on an empty buffer only. The 2 bytes are below the trigger level of
            // 4 but are handed over at once, at tick 0 and not after 50. The zeroed array supplies
            // the terminator.
            size_t n = xStreamBufferReceive(g_buffer, text, sizeof text, 50);
            kernel_trace("got %zu '%s' empty %ld", n, text, (long)xStreamBufferIsEmpty(g_buffer));
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "0 got 2 'xy' empty 1\n");
}

// A full buffer takes what fits; a sender that waits gets room when the
// receiver reads, and then writes what fits.
TEST(KernelStreamBuffer, SenderWritesWhatFitsAndWaitsForRoom) {
    SimDeviceResult r = kernel_run([] {
        make_buffer(1);
        kernel_test_task_start(&g_a, "Tx", 3, [](void*) {
            // Offers 10 bytes to a buffer of 8 with no waiting time: 8 are written, the rest is
            // dropped and the return value says so.
            size_t n = xStreamBufferSend(g_buffer, "0123456789", 10, 0);
            kernel_trace("first %zu space %zu", n, xStreamBufferSpacesAvailable(g_buffer));
            // Blocks on the full buffer until Rx takes 5 bytes at tick 5. Tx then preempts Rx and
            // adds its 3, leaving 8 - 5 + 3 = 6, before Rx can trace "read 5".
            n = xStreamBufferSend(g_buffer, "abc", 3, 100);
            kernel_trace("second %zu available %zu", n, xStreamBufferBytesAvailable(g_buffer));
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_b, "Rx", 2, [](void*) {
            vTaskDelay(5);
            char text[8];
            size_t n = xStreamBufferReceive(g_buffer, text, 5, 0);
            kernel_trace("read %zu", n);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "0 first 8 space 0\n5 second 3 available 6\n5 read 5\n");
}

TEST(KernelStreamBuffer, InterruptSendWakesTheReceiver) {
    SimDeviceResult r = kernel_run([] {
        make_buffer(1);
        kernel_test_irq_at(4 * kMs + 50, 70, [] {
            // Must start as pdFALSE, because the send sets it when a switch is needed and
            // otherwise leaves it alone. The switch waits for the end of the interrupt, so the isr
            // line precedes that of Rx.
            BaseType_t woken = pdFALSE;
            size_t n = xStreamBufferSendFromISR(g_buffer, "irq", 3, &woken);
            kernel_trace("isr sent %zu woken %ld", n, (long)woken);
            kernel_test_isr_exit(woken);
        });
        kernel_test_task_start(&g_a, "Rx", 3, receiver_body);
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "4 isr sent 3 woken 1\n4 got 3 'irq'\n24 got 0 ''\n");
}

TEST(KernelStreamBuffer, RefusesBadSizesAndTriggerLevels) {
    static StaticStreamBuffer_t memory;
    static uint8_t storage[5];
    // One byte of storage would leave no room for data.
    EXPECT_EQ(xStreamBufferCreateStatic(1, 1, storage, &memory), nullptr);
    // With 5 bytes of storage the buffer holds 4, so a trigger level of 5 could never be reached.
    EXPECT_EQ(xStreamBufferCreateStatic(5, 5, storage, &memory), nullptr);
    // pdTRUE asks for a message buffer instead of a stream buffer, and that is refused even with
    // valid sizes.
    EXPECT_EQ(xStreamBufferGenericCreateStatic(5, 1, pdTRUE, storage, &memory), nullptr);
    // A trigger level of 0 is accepted, unlike one that is too high.
    StreamBufferHandle_t b = xStreamBufferCreateStatic(5, 0, storage, &memory);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(xStreamBufferSpacesAvailable(b), 4u);
    // The limit is the capacity of 4, not the storage size of 5: 5 is turned down and 4 is the
    // highest level that passes.
    EXPECT_EQ(xStreamBufferSetTriggerLevel(b, 5), pdFAIL);
    EXPECT_EQ(xStreamBufferSetTriggerLevel(b, 4), pdPASS);
}

namespace {

// One row of the action table: what is sent to a slot, what the call should return and what the
// slot should hold afterwards.
struct NotifyCase {
    const char* name;
    eNotifyAction action;
    uint32_t value;
    BaseType_t expected_result;
    uint32_t expected_value; // the slot starts at 0x5, pending
};

// From a start of 0x5: 0x5 | 0x30 = 0x35, and an increment gives 0x6 whatever value is passed.
// Refusing to overwrite is the one row that fails, since the slot is already pending; no action
// succeeds but leaves 0x5 in place.
const NotifyCase kNotifyCases[] = {
    {"set bits", eSetBits, 0x30, pdPASS, 0x35},
    {"increment", eIncrement, 0, pdPASS, 0x6},
    {"overwrite", eSetValueWithOverwrite, 0x99, pdPASS, 0x99},
    {"no overwrite of a pending value", eSetValueWithoutOverwrite, 0x99, pdFAIL, 0x5},
    {"no action", eNoAction, 0x99, pdPASS, 0x5},
};

// The task body captures nothing, so it reaches the current row through this pointer, which has to
// be set before kernel_run.
const NotifyCase* g_case;

// googletest finds this by argument type and prints the row's name in place of its raw bytes.
void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class KernelNotifyAction : public ::testing::TestWithParam<NotifyCase> {};

TEST_P(KernelNotifyAction, ChangesTheValueAsNamed) {
    g_case = &GetParam();
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "T", 3, [](void*) {
            TaskHandle_t self = xTaskGetCurrentTaskHandle();
            // Makes the slot pending with a known value. Without it the row that must not
            // overwrite would find a free slot and succeed.
            xTaskNotifyIndexed(self, 1, 0x5, eSetValueWithOverwrite);
            uint32_t previous = 0;
            // previous receives the value from before the action, so it is 0x5 for every row,
            // including the one that fails.
            BaseType_t result = xTaskGenericNotify(self, 1, g_case->value, g_case->action, &previous);
            uint32_t value = 0;
            // Reads the slot without altering its value: both clear masks are 0, and with a
            // notification already pending there is nothing to wait for.
            xTaskNotifyWaitIndexed(1, 0, 0, &value, 0);
            kernel_trace(
                "result %ld previous 0x%lx value 0x%lx", (long)result, (unsigned long)previous, (unsigned long)value);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    char expected[80];
    snprintf(expected, sizeof expected, "0 result %ld previous 0x5 value 0x%lx\n", (long)g_case->expected_result,
        (unsigned long)g_case->expected_value);
    EXPECT_EQ(kernel_trace_text(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelNotifyAction, ::testing::ValuesIn(kNotifyCases), KernelCaseName());

// Slots are independent: a notification on one does not end a wait on another.
TEST(KernelNotify, SlotsAreIndependentAndWaitsClearAsAsked) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "Waiter", 3, [](void*) {
            uint32_t value = 0;
            // The value is copied out before the exit mask is applied. The caller sees 0x3, bit 0
            // is then cleared, and 0x2 stays behind in the slot.
            BaseType_t ok = xTaskNotifyWaitIndexed(2, 0, 0x1, &value, 10);
            kernel_trace("slot 2 %ld value 0x%lx", (long)ok, (unsigned long)value);
            // Nothing new is pending, so the result is 0, yet the value is still delivered and
            // shows the 0x2 that was left.
            ok = xTaskNotifyWaitIndexed(2, 0, 0, &value, 0);
            kernel_trace("slot 2 again %ld value 0x%lx", (long)ok, (unsigned long)value);
            ok = xTaskNotifyWaitIndexed(1, 0xffffffffu, 0, &value, 0);
            kernel_trace("slot 1 %ld value 0x%lx", (long)ok, (unsigned long)value);
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_b, "Notifier", 2, [](void*) {
            // Runs at tick 0, once Waiter is blocked on slot 2. It marks slot 1 as pending without
            // waking Waiter.
            xTaskNotifyIndexed(g_a.handle, 1, 0x8, eSetBits);
            vTaskDelay(3);
            xTaskNotifyIndexed(g_a.handle, 2, 0x3, eSetBits);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    // Slot 1 was notified first but the wait on slot 2 only ends at tick 3;
    // slot 1 is still pending afterwards (its clear-on-entry does not apply).
    EXPECT_EQ(kernel_trace_text(), "3 slot 2 1 value 0x3\n3 slot 2 again 0 value 0x2\n3 slot 1 1 value 0x8\n");
}

TEST(KernelNotify, TakeCountsGivesAndTimesOut) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_irq_at(2 * kMs + 10, 71, [] {
            BaseType_t woken = pdFALSE;
            vTaskNotifyGiveIndexedFromISR(g_a.handle, 0, &woken);
            // The second give raises the count to 2. woken keeps the 1 from the first, as a call
            // that wakes no one does not reset it.
            vTaskNotifyGiveIndexedFromISR(g_a.handle, 0, &woken);
            kernel_trace("isr gave twice woken %ld", (long)woken);
            kernel_test_isr_exit(woken);
        });
        kernel_test_task_start(&g_a, "Taker", 3, [](void*) {
            // pdFALSE takes one off the count and returns the value from before, so 2 is returned
            // and 1 remains.
            uint32_t n = ulTaskNotifyTake(pdFALSE, portMAX_DELAY);
            kernel_trace("took %lu", (unsigned long)n);
            // pdTRUE returns the 1 and clears the count. The next take finds 0, waits from tick 2
            // to tick 7 and returns 0.
            n = ulTaskNotifyTake(pdTRUE, 0);
            kernel_trace("took %lu", (unsigned long)n);
            n = ulTaskNotifyTake(pdTRUE, 5);
            kernel_trace("took %lu", (unsigned long)n);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "2 isr gave twice woken 1\n2 took 2\n2 took 1\n7 took 0\n");
}

// An interrupt that wakes a task while the scheduler is suspended: the task
// is parked until the scheduler resumes and then runs at once.
TEST(KernelNotify, InterruptWakeDuringSchedulerSuspensionWaitsForTheResume) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_irq_at(1 * kMs + 500, 72, [] {
            BaseType_t woken = pdFALSE;
            // The value is stored at once even though the scheduler is suspended; what is put off
            // is the move of Waiter to the ready tasks. woken is 1 because priority 4 is above the
            // 2 of Holder.
            xTaskNotifyFromISR(g_a.handle, 0x1, eSetBits, &woken);
            kernel_trace("isr woken %ld", (long)woken);
            kernel_test_isr_exit(woken);
        });
        kernel_test_task_start(&g_a, "Waiter", 4, [](void*) {
            uint32_t v = 0;
            xTaskNotifyWait(0, 0, &v, portMAX_DELAY);
            kernel_trace("Waiter got 0x%lx", (unsigned long)v);
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_b, "Holder", 2, [](void*) {
            vTaskDelay(1);
            vTaskSuspendAll();
            // Holds the scheduler from 1 ms to 2 ms so that the interrupt, 500 ns after the tick,
            // falls inside. The tick count is frozen meanwhile, hence the 1 before "Holder
            // resumes".
            sim_cpu_spend_ns(1 * kMs);
            kernel_trace("Holder resumes");
            // Counts the held-back tick and readies Waiter, which runs inside this call at tick 2.
            // The result 1 reports that the switch was made.
            BaseType_t switched = xTaskResumeAll();
            kernel_trace("Holder back, switched %ld", (long)switched);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "1 isr woken 1\n1 Holder resumes\n2 Waiter got 0x1\n2 Holder back, switched 1\n");
}
