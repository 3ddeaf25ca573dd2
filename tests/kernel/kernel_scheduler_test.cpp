// Scheduling: priorities and preemption, time slicing, delays in virtual
// time, suspension and deletion, scheduler suspension, task information.
#include <gtest/gtest.h>

#include "sim/core/sim_cpu.h"
#include "tests/kernel/kernel_test_support.h"
#include "timers.h"

namespace {

// Runs small sets of tasks on the simulated kernel and checks the order and tick at which they
// run. Each test hands kernel_run a lambda that starts tasks in the static slots g_a, g_b and g_c
// and then starts the scheduler; the bodies record what happens with kernel_trace. After the run
// the test checks the outcome and usually the whole trace text, where the number before a line is
// the tick count when it was written. The lambdas capture nothing, so handles and results pass
// between a body, other tasks and the test through static storage.
KernelTestTask g_a, g_b, g_c;

// Task parameters here are string literals, which live for the whole program, so a body can still
// read its name long after the creating lambda has moved on.
const char* name_of(void* p) { return static_cast<const char*>(p); }

// Traces before it delays, so the last of the three delays leaves no line: the lines come at ticks
// 0, 10 and 20, but the task is busy with its waits until tick 30.
void delaying_body(void* p) {
    for (int i = 0; i < 3; i++) {
        kernel_trace("%s", name_of(p));
        vTaskDelay(10);
    }
    // A body must not run off its end, which is a kernel assert. Suspending itself with no one to
    // resume it also leaves the simulation nothing to wait for, which is how a run reaches
    // SimOutcomeIdle.
    vTaskSuspend(nullptr);
}

// A service-like task: runs its start-up, then waits.
void service_body(void* p) {
    kernel_trace("%s up", name_of(p));
    // The first wait is what hands the processor back to the creator, whose priority is lower. It
    // continues at the same tick, and the second line follows 5 ticks later.
    vTaskDelay(5);
    kernel_trace("%s waits", name_of(p));
    vTaskSuspend(nullptr);
}

void init_body(void*) {
    kernel_trace("Init starts S1");
    // Priority 16 is above the 4 of Init, so this call comes back after S1 has traced its first
    // line and blocked in its delay. That puts "S1 up" ahead of "Init starts S2".
    kernel_test_task_start(&g_b, "S1", 16, service_body, (void*)"S1");
    kernel_trace("Init starts S2");
    kernel_test_task_start(&g_c, "S2", 16, service_body, (void*)"S2");
    kernel_trace("Init done");
    vTaskSuspend(nullptr);
}

// Busy tasks of one priority: each burns 400 us of virtual time per step.
void busy_body(void* p) {
    for (int i = 0; i < 4; i++) {
        kernel_trace("%s %d", name_of(p), i);
        // Worked through for two tasks: B starts steps at 0, 0.4 and 0.8 ms and loses the
        // processor at 1 ms with 0.2 ms of its step left. A does the same from 1 to 2 ms. B then
        // spends its 0.2 ms and starts step 3 at 2.2 ms, suspends itself at 2.6 ms, and A starts
        // its step 3 at 2.8 ms, still in tick 2.
        sim_cpu_spend_ns(400000);
    }
    vTaskSuspend(nullptr);
}

void yielding_body(void* p) {
    for (int i = 0; i < 3; i++) {
        kernel_trace("%s", name_of(p));
        // Puts the caller behind the other ready tasks of its priority. No virtual time is spent,
        // so the lines of both tasks alternate within tick 0 and no tick interrupt takes part in
        // the switching.
        taskYIELD();
    }
    vTaskSuspend(nullptr);
}

// Must stay a real call with a frame of its own, hence noinline; the volatile writes keep the
// compiler from dropping an area that is never read. The area is given up on return, so what
// remains visible afterwards is the mark, not the current depth.
__attribute__((noinline)) void use_stack(size_t bytes) {
    volatile uint8_t* area = static_cast<volatile uint8_t*>(__builtin_alloca(bytes));
    for (size_t i = 0; i < bytes; i++) area[i] = 1;
}

} // namespace

TEST(KernelScheduler, HigherPriorityRunsFirstAndDelaysCountTicks) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "A", 5, delaying_body, (void*)"A");
        kernel_test_task_start(&g_b, "B", 6, delaying_body, (void*)"B");
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    // Both tasks fall due at the same ticks, and B comes first each time because 6 beats 5,
    // although A was created earlier.
    EXPECT_EQ(kernel_trace_text(), "0 B\n0 A\n10 B\n10 A\n20 B\n20 A\n");
    // Idle for good is noticed at once: the clock stops at the last wake-up.
    EXPECT_EQ(r.end_ns, 30 * kMs);
}

// Creating a task of higher priority switches to it at once, so each
// service runs to its first wait before its creator continues.
TEST(KernelScheduler, CreatedHigherPriorityTaskPreemptsItsCreator) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "Init", 4, init_body);
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(),
        "0 Init starts S1\n0 S1 up\n0 Init starts S2\n0 S2 up\n0 Init done\n5 S1 waits\n5 S2 waits\n");
}

// Equal priorities share the processor at each tick; a task that only
// busy-waits is preempted by the tick, not before.
TEST(KernelScheduler, EqualPrioritiesTakeTurnsAtEachTick) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "A", 3, busy_body, (void*)"A");
        kernel_test_task_start(&g_b, "B", 3, busy_body, (void*)"B");
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    // The last task created runs first. B runs 0-1 ms (steps 0, 1, 2 start
    // before the tick), A 1-2 ms, B finishes its last step, then A.
    EXPECT_EQ(kernel_trace_text(), "0 B 0\n0 B 1\n0 B 2\n1 A 0\n1 A 1\n1 A 2\n2 B 3\n2 A 3\n");
}

TEST(KernelScheduler, YieldPassesToTheNextTaskOfTheSamePriority) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "A", 3, yielding_body, (void*)"A");
        kernel_test_task_start(&g_b, "B", 3, yielding_body, (void*)"B");
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "0 B\n0 A\n0 B\n0 A\n0 B\n0 A\n");
}

TEST(KernelScheduler, DelayUntilKeepsAFixedPeriodAndReportsALateStart) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "P", 3, [](void*) {
            // The reference point for the periods. xTaskDelayUntil advances it by 10 per call
            // rather than setting it to the current tick, so the wake-ups stay at 10, 20 and 30
            // whatever the work took.
            TickType_t last = xTaskGetTickCount();
            for (int i = 0; i < 3; i++) {
                sim_cpu_spend_ns(3 * kMs); // work inside the period does not shift it
                BaseType_t slept = xTaskDelayUntil(&last, 10);
                kernel_trace("wake %ld", (long)slept);
            }
            // The work runs from tick 30 to 55 while the next wake-up was due at 30 + 10 = 40.
            // That time is past, so the call returns 0 without sleeping and the line is traced at
            // 55.
            sim_cpu_spend_ns(25 * kMs); // overran two periods
            BaseType_t slept = xTaskDelayUntil(&last, 10);
            kernel_trace("late %ld", (long)slept);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "10 wake 1\n20 wake 1\n30 wake 1\n55 late 0\n");
}

TEST(KernelScheduler, SuspendResumeAndDeleteChangeWhatRuns) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "Ctl", 5, [](void*) {
            // Lets Worker, at priority 2, run for the first time and block in its 2-tick delay, so
            // that the state read at tick 1 is 2, eBlocked.
            vTaskDelay(1);
            kernel_trace("state %d", (int)eTaskGetState(g_b.handle));
            vTaskSuspend(g_b.handle);
            kernel_trace("suspended %d", (int)eTaskGetState(g_b.handle));
            vTaskDelay(5);
            // Worker becomes ready here but cannot preempt priority 5; it runs when Ctl blocks on
            // the next line, still at tick 6. Its loop then gives lines at 6, 8 and 10.
            vTaskResume(g_b.handle);
            vTaskDelay(5);
            // Worker was due again at tick 12. The state reads 4, eDeleted, and the count of 3 is
            // Ctl plus the kernel's idle and timer tasks.
            vTaskDelete(g_b.handle);
            kernel_trace(
                "deleted %d tasks %lu", (int)eTaskGetState(g_b.handle), (unsigned long)uxTaskGetNumberOfTasks());
            // Waits past tick 12, so a Worker that was still alive would add a line before "end".
            // The delete is also what lets the run go idle, since the loop of Worker has no exit.
            vTaskDelay(5);
            kernel_trace("end");
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_b, "Worker", 2, [](void*) {
            for (;;) {
                kernel_trace("work");
                vTaskDelay(2);
            }
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    // Worker is blocked in its delay when looked at; while suspended its
    // delay expiring does not wake it; after the resume it runs at once.
    EXPECT_EQ(kernel_trace_text(),
        "0 work\n1 state 2\n1 suspended 3\n6 work\n8 work\n10 work\n11 deleted 4 tasks 3\n16 end\n");
}

TEST(KernelScheduler, RaisingAnotherTaskAbovePreemptsAndLoweringSelfYields) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "A", 5, [](void*) {
            kernel_trace("A raises B");
            // Priority 6 is now above the 5 of A, so the switch happens inside this call: B runs
            // up to its delay before the next line of A is traced.
            vTaskPrioritySet(g_b.handle, 6);
            kernel_trace("A back, B at %lu", (unsigned long)uxTaskPriorityGet(g_b.handle));
            // B is still blocked until tick 1, so A carries on at priority 1 and traces its last
            // line at tick 0.
            vTaskPrioritySet(nullptr, 1);
            kernel_trace("A at %lu", (unsigned long)uxTaskPriorityGet(nullptr));
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_b, "B", 4, [](void*) {
            kernel_trace("B runs");
            vTaskDelay(1);
            kernel_trace("B after delay");
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "0 A raises B\n0 B runs\n0 A back, B at 6\n0 A at 1\n1 B after delay\n");
}

// While the scheduler is suspended no other task runs, even one woken by
// the tick; the switch happens when it resumes.
TEST(KernelScheduler, SuspendedSchedulerDefersSwitchesAndTicks) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "Low", 2, [](void*) {
            vTaskSuspendAll();
            kernel_trace("suspended state %ld", (long)xTaskGetSchedulerState());
            // The clock moves on by 5 ms but the tick count stands still while the scheduler is
            // suspended, which is why "still Low" carries a 0. The delay of High ran out at tick 2
            // in the meantime.
            sim_cpu_spend_ns(5 * kMs);
            kernel_trace("still Low");
            // Works off the 5 held-back ticks, which readies High, and switches before it returns.
            // So High traces first, and the result 1 tells Low that the switch has already taken
            // place.
            BaseType_t switched = xTaskResumeAll();
            kernel_trace("Low resumed %ld state %ld", (long)switched, (long)xTaskGetSchedulerState());
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_b, "High", 3, [](void*) {
            vTaskDelay(2);
            kernel_trace("High");
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    // The tick count catches up at resume: the pended ticks are counted then.
    EXPECT_EQ(kernel_trace_text(), "0 suspended state 0\n0 still Low\n5 High\n5 Low resumed 1 state 2\n");
}

TEST(KernelScheduler, ReportsNamesHandlesLocalPointersAndSchedulerState) {
    // Starts at -1, which is none of the scheduler states, so the check after the run fails if the
    // lambda never stored a value.
    static BaseType_t state_before = -1;
    SimDeviceResult r = kernel_run([] {
        state_before = xTaskGetSchedulerState();
        kernel_test_task_start(&g_a, "Named", 3, [](void*) {
            kernel_trace("%s %s %s", pcTaskGetName(nullptr), pcTaskGetName(xTaskGetIdleTaskHandle()),
                pcTaskGetName(xTimerGetTimerDaemonTaskHandle()));
            kernel_trace("current %d idle prio %lu timer prio %lu", xTaskGetCurrentTaskHandle() == g_a.handle,
                (unsigned long)uxTaskPriorityGet(xTaskGetIdleTaskHandle()),
                (unsigned long)uxTaskPriorityGet(xTimerGetTimerDaemonTaskHandle()));
            static int marker;
            // Storage is kept per task and per index: after index 1 of this task is set, its index
            // 0 and index 1 of the idle task must both still read null. The address of marker is
            // the value compared; its contents play no part.
            vTaskSetThreadLocalStoragePointer(nullptr, 1, &marker);
            kernel_trace("tls %d %d other %d", pvTaskGetThreadLocalStoragePointer(nullptr, 1) == &marker,
                pvTaskGetThreadLocalStoragePointer(nullptr, 0) == nullptr,
                pvTaskGetThreadLocalStoragePointer(xTaskGetIdleTaskHandle(), 1) == nullptr);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(state_before, taskSCHEDULER_NOT_STARTED);
    EXPECT_EQ(
        kernel_trace_text(), "0 Named (-_-) TimersSrv\n0 current 1 idle prio 0 timer prio 2\n0 tls 1 1 other 1\n");
}

// The host estimate of the lowest free stack: deterministic, within the
// declared depth, and lower after deeper calls.
TEST(KernelScheduler, StackHighWaterMarkFallsWithDeeperCalls) {
    static UBaseType_t marks[3];
    // The mark is counted in StackType_t units, not bytes. With 4-byte units, the limit of 512
    // checked below stands for 2048 bytes.
    static_assert(sizeof(StackType_t) == 4);
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "Deep", 3, [](void*) {
            // Must be read before use_stack: the mark can only fall during a task's life, so a
            // first reading taken later would already include the deep call.
            marks[0] = uxTaskGetStackHighWaterMark(nullptr);
            use_stack(2048);
            marks[1] = uxTaskGetStackHighWaterMark(nullptr);
            // Asks by handle instead of null. No deeper call lies between the two readings, so
            // both must give the same number.
            marks[2] = uxTaskGetStackHighWaterMark(g_a.handle);
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_LE(marks[0], 512u);
    EXPECT_LT(marks[1], marks[0]);
    EXPECT_EQ(marks[2], marks[1]);
}

TEST(KernelScheduler, TaskFunctionThatReturnsIsAKernelAssert) {
    SimDeviceResult r = kernel_run([] {
        // Returns instead of suspending or deleting itself. The kernel stops the run with a crash
        // outcome, and the assert text arrives in r.message.
        kernel_test_task_start(&g_a, "Bad", 3, [](void*) { kernel_trace("returning"); });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeCrashed);
    EXPECT_EQ(r.message, "FreeRTOS Assert");
}

TEST(KernelScheduler, BlockingInsideACriticalSectionIsAKernelAssert) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "Bad", 3, [](void*) {
            taskENTER_CRITICAL();
            // The assert ends the run inside this call, so neither the exit from the critical
            // section nor the trace after it is carried out. The assert text is then the one line
            // in the trace.
            vTaskDelay(5);
            taskEXIT_CRITICAL();
            kernel_trace("not reached");
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeCrashed);
    EXPECT_EQ(kernel_trace_text(), "0 FreeRTOS Assert\n");
}

TEST(KernelScheduler, OneMinuteWaitEndsAtExactlyOneMinuteOfVirtualTime) {
    SimDeviceResult r = kernel_run(
        [] {
            kernel_test_task_start(&g_a, "Sleeper", 3, [](void*) {
                // 60000 ticks of 1 ms are 60 s, half of the 120 s limit given to kernel_run, so
                // the run ends by going idle and not by the limit.
                vTaskDelay(60000);
                kernel_trace("awake");
                vTaskSuspend(nullptr);
            });
            vTaskStartScheduler();
        },
        120ull * 1000 * kMs);
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "60000 awake\n");
}

TEST(KernelScheduler, TimeLimitEndsARunThatNeverGoesIdle) {
    SimDeviceResult r = kernel_run(
        [] {
            kernel_test_task_start(&g_a, "Ticker", 3, [](void*) {
                // There is always a next wake-up pending, so the run can never count as idle and
                // has to be ended by the limit of 1000 ms.
                for (;;) vTaskDelay(100);
            });
            vTaskStartScheduler();
        },
        1000 * kMs);
    EXPECT_EQ(r.outcome, SimOutcomeTimeLimit);
    EXPECT_EQ(r.end_ns, 1000 * kMs);
}

// The runtime reuses a finished thread's memory for a new one: a task that
// deleted itself, and one deleted by another, leave control block and
// stack free for a new task.
TEST(KernelScheduler, DeletedTaskMemoryCarriesANewTask) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "Reaper", 4, [](void*) {
            kernel_test_task_start(&g_b, "First", 5, [](void*) {
                kernel_trace("First runs");
                // Deletes the caller and does not return, so the body never reaches its end.
                // Reaper, at priority 4, then continues inside the call that created First.
                vTaskDelete(nullptr);
            });
            kernel_trace("First gone: %d", (int)eTaskGetState(g_b.handle));
            // Priority 3 is below that of Reaper, so Second first runs when Reaper delays. It
            // would wake at tick 2 but is deleted at tick 1, so "Second again" must not appear in
            // the trace.
            kernel_test_task_start(&g_b, "Second", 3, [](void*) {
                kernel_trace("Second runs as %s", pcTaskGetName(nullptr));
                vTaskDelay(2);
                kernel_trace("Second again");
                vTaskSuspend(nullptr);
            });
            vTaskDelay(1);
            vTaskDelete(g_b.handle);
            // Takes over the slot of a task that was deleted while blocked. At priority 5 Third
            // runs before this call returns, hence its line at tick 1.
            kernel_test_task_start(&g_b, "Third", 5, [](void*) {
                kernel_trace("Third runs");
                vTaskSuspend(nullptr);
            });
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "0 First runs\n0 First gone: 4\n0 Second runs as Second\n1 Third runs\n");
}

// Ticks are 32 bits wide outside the kernel: waits, delays and timers
// across the wrap still end on time (about 49.7 virtual days in, reached
// at once because nothing else is scheduled).
TEST(KernelScheduler, WaitsAcrossTheTickWrapEndOnTime) {
    // The timer outlives the call that creates it and the kernel keeps its state in this memory,
    // so it must not sit on the stack of the lambda.
    static StaticTimer_t timer_memory;
    SimDeviceResult r = kernel_run(
        [] {
            kernel_test_task_start(&g_a, "Long", 3, [](void*) {
                // Stops 16 ticks short of the wrap. From there the 20-tick timer ends at 20 - 16 =
                // 4, the 30-tick wait at 14, and the last 5-tick delay at 19.
                vTaskDelay(0xFFFFFFF0u);
                kernel_trace("near the wrap");
                // pdFALSE makes the timer fire once. One that reloads itself would always have a
                // next expiry, and the run would not go idle.
                TimerHandle_t t = xTimerCreateStatic(
                    "wrap", 20, pdFALSE, nullptr, [](TimerHandle_t) { kernel_trace("timer across the wrap"); },
                    &timer_memory);
                xTimerStart(t, 0);
                TickType_t last = xTaskGetTickCount();
                xTaskDelayUntil(&last, 30);
                kernel_trace("delay-until across the wrap");
                vTaskDelay(5);
                kernel_trace("after");
                vTaskSuspend(nullptr);
            });
            vTaskStartScheduler();
        },
        UINT64_MAX);
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(),
        "4294967280 near the wrap\n4 timer across the wrap\n14 delay-until across the wrap\n19 after\n");
    // The nanosecond clock is 64 bits wide and does not wrap with the ticks, so the end is a full
    // 2^32 ms plus 19 ms.
    EXPECT_EQ(r.end_ns, (0x100000000ull + 19) * kMs);
}

TEST(KernelScheduler, AbortDelayEndsAWaitEarlyAndOnlyAWait) {
    SimDeviceResult r = kernel_run([] {
        kernel_test_task_start(&g_a, "Sleeper", 2, [](void*) {
            uint32_t v = 0;
            BaseType_t got = xTaskNotifyWait(0, 0, &v, 100);
            kernel_trace("wait ended %ld", (long)got);
            vTaskDelay(50);
            kernel_trace("delay ended");
            vTaskSuspend(nullptr);
        });
        kernel_test_task_start(&g_b, "Waker", 3, [](void*) {
            vTaskDelay(4);
            // Sleeper is made ready but has the lower priority, so Waker traces the 1 first.
            // Sleeper runs when Waker delays again, and its wait returns 0 because no notification
            // came.
            kernel_trace("abort %ld", (long)xTaskAbortDelay(g_a.handle));
            vTaskDelay(2);
            kernel_trace("abort %ld", (long)xTaskAbortDelay(g_a.handle));
            // The caller is running, not waiting, so there is nothing to abort and the result is
            // 0. The 50-tick delay of Sleeper, due at tick 54, was ended at tick 6 by the line
            // before.
            kernel_trace("abort running %ld", (long)xTaskAbortDelay(g_b.handle));
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(kernel_trace_text(), "4 abort 1\n4 wait ended 0\n6 abort 1\n6 abort running 0\n6 delay ended\n");
}

TEST(KernelScheduler, InterruptResumesASuspendedTask) {
    static BaseType_t switch_needed = -1;
    SimDeviceResult r = kernel_run([] {
        kernel_test_irq_at(3 * kMs + 10000, 45, [] {
            // Gives pdTRUE because the resumed task outranks the one that was interrupted. Passing
            // it to portYIELD_FROM_ISR makes the switch happen as the interrupt ends, at 3010 us,
            // instead of at the tick at 4 ms.
            switch_needed = xTaskResumeFromISR(g_a.handle);
            portYIELD_FROM_ISR(switch_needed);
        });
        kernel_test_task_start(&g_a, "Sleeper", 3, [](void*) {
            vTaskSuspend(nullptr);
            kernel_trace("resumed at %llu us", (unsigned long long)(sim_clock_now_ns() / 1000));
            vTaskSuspend(nullptr);
        });
        vTaskStartScheduler();
    });
    EXPECT_EQ(r.outcome, SimOutcomeIdle) << r.message;
    EXPECT_EQ(switch_needed, pdTRUE);
    EXPECT_EQ(kernel_trace_text(), "3 resumed at 3010 us\n");
}
