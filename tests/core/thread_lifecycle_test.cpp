// Threads on the virtual device: state order and where each state callback
// runs, application ids, join and return codes, configuration misuse,
// thread flags and delays.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <FreeRTOS.h>
#include <task.h>

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_mpu.h"
#include "opal_hal/regs/core_cm33.h"
#include "opal_hal/regs/mpu.h"
#include "lib/opal/core/thread.h"
#include "tests/core/device_fixture.h"

namespace {

// Runs thread calls inside run_firmware and judges, once the run is over, what they left behind.
// Test bodies fill locals captured by reference, while thread functions and callbacks leave their
// findings in globals such as g_states and g_guards. Joining a worker before its results are read
// is what makes them complete. Calls that must be refused sit in a table with one device run per
// entry, because each is expected to crash its run.
struct StateSeen {
    OpalThreadState state;
    std::string where; // the thread whose code ran the callback
};
std::vector<StateSeen> g_states;

void record_state(OpalThread*, OpalThreadState state, void*) {
    // The name is that of the thread executing now, not of the thread argument, which is how the
    // tests learn where the callback ran. A std::string must not be built from a null pointer,
    // hence "?".
    const char* name = opal_thread_get_name(opal_thread_get_current_id());
    g_states.push_back({state, name != nullptr ? name : "?"});
}

int32_t return_seven(void*) { return 7; }

TEST(ThreadStates, OrderAndTheThreadThatRunsEachCallback) {
    int32_t code = 0;
    OpalThreadState after_join = OpalThreadStateRunning;
    DeviceRun run = run_firmware([&] {
        OpalThread* worker = opal_thread_alloc_ex("Worker", 2048, return_seven, nullptr);
        opal_thread_set_state_callback(worker, record_state);
        opal_thread_start(worker);
        // Join comes first because asking a running thread for its return code is a check failure.
        // Free comes last because state and code are read through the same pointer.
        EXPECT_TRUE(opal_thread_join(worker));
        after_join = opal_thread_get_state(worker);
        code = opal_thread_get_return_code(worker);
        opal_thread_free(worker);
    });
    EXPECT_FALSE(run.crashed) << run.log;
    ASSERT_EQ(g_states.size(), 4u);
    // Starting is reported by the caller of opal_thread_start, here "Test". The worker reports
    // Running and Stopping itself, and "Init" reports Stopped after the worker's own code is over.
    const std::vector<std::pair<OpalThreadState, std::string>> expected = {
        {OpalThreadStateStarting, "Test"},
        {OpalThreadStateRunning, "Worker"},
        {OpalThreadStateStopping, "Worker"},
        {OpalThreadStateStopped, "Init"},
    };
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(g_states[i].state, expected[i].first) << "change " << i;
        EXPECT_EQ(g_states[i].where, expected[i].second) << "change " << i;
    }
    EXPECT_EQ(after_join, OpalThreadStateStopped);
    EXPECT_EQ(code, 7);
}

// Loops because a service thread that returns crashes the device. Nothing here sets bit 30, and
// bit 31 would be refused as an invalid flag.
int32_t wait_for_good(void*) {
    for (;;) opal_thread_flags_wait(1u << 30, OpalFlagWaitAny, OpalWaitForever);
}

// A service thread starts like any other and then stays Running.
TEST(ThreadStates, AServiceThreadStaysRunning) {
    OpalThreadState state = OpalThreadStateStopped;
    DeviceRun run = run_firmware([&] {
        OpalThread* service = opal_thread_alloc_service("Service", 2048, wait_for_good, nullptr);
        opal_thread_set_state_callback(service, record_state);
        opal_thread_start(service);
        // Gives the service time to reach its endless wait before its state is sampled.
        opal_delay_tick(50);
        state = opal_thread_get_state(service);
    });
    EXPECT_FALSE(run.crashed) << run.log;
    // Two entries mean no Stopping or Stopped was reported. The count needs g_states to be empty
    // at the start, as record_state only appends.
    ASSERT_EQ(g_states.size(), 2u);
    EXPECT_EQ(g_states[0].state, OpalThreadStateStarting);
    EXPECT_EQ(g_states[0].where, "Test");
    EXPECT_EQ(g_states[1].state, OpalThreadStateRunning);
    EXPECT_EQ(g_states[1].where, "Service");
    EXPECT_EQ(state, OpalThreadStateRunning);
}

// A stopped thread can be configured again and restarted.
TEST(ThreadStates, AStoppedThreadRunsAgain) {
    std::vector<int32_t> codes;
    run_firmware([&] {
        OpalThread* worker = opal_thread_alloc_ex("Worker", 2048, return_seven, nullptr);
        opal_thread_start(worker);
        opal_thread_join(worker);
        codes.push_back(opal_thread_get_return_code(worker));
        // Allowed only because the join left the thread stopped. The stack size is not set again,
        // so the callback is all that changes and the code goes from 7 to 8.
        opal_thread_set_callback(worker, [](void*) -> int32_t { return 8; });
        opal_thread_start(worker);
        opal_thread_join(worker);
        codes.push_back(opal_thread_get_return_code(worker));
    });
    EXPECT_EQ(codes, (std::vector<int32_t>{7, 8}));
}

std::string g_child_appid;
int32_t note_own_appid(void*) {
    const char* appid = opal_thread_get_appid(opal_thread_get_current_id());
    g_child_appid = appid != nullptr ? appid : "(null)";
    return 0;
}

// Made by a thread whose appid is "gui": starts a child that notes its own.
int32_t start_child(void*) {
    OpalThread* child = opal_thread_alloc_ex("Child", 2048, note_own_appid, nullptr);
    opal_thread_start(child);
    // Waits until g_child_appid is written, so that joining the parent is enough for the test to
    // read it.
    opal_thread_join(child);
    opal_thread_free(child);
    return 0;
}

TEST(ThreadAppid, InheritedFromTheCreator) {
    std::vector<std::string> ids;
    DeviceRun run = run_firmware([&] {
        // "Test" was made by "Init", which was made before the scheduler.
        ids.push_back(opal_thread_get_appid(opal_thread_get_current_id()));
        OpalThread* svc = opal_thread_alloc_ex("Svc", 2048, start_child, nullptr);
        // Replaces the "driver" that would have come from "Test", so the child's "gui" can come
        // only from its direct creator.
        opal_thread_set_appid(svc, "gui");
        opal_thread_start(svc);
        opal_thread_join(svc);
        ids.push_back(g_child_appid);
        ids.push_back(opal_thread_get_appid(nullptr));
        ids.push_back(opal_thread_get_appid(xTaskGetIdleTaskHandle()));
        run_in_interrupt([&] { ids.push_back(opal_thread_get_appid(opal_thread_get_current_id())); });
    });
    EXPECT_FALSE(run.crashed) << run.log;
    // In push order: the test thread, the child of Svc, a null id, the FreeRTOS idle task and code
    // in an interrupt. The last three read as "system" instead of failing.
    EXPECT_EQ(ids, (std::vector<std::string>{"driver", "gui", "system", "system", "system"}));
}

// Writes two pieces of 7 and 12 bytes, without the terminating zero, so the tests also see them
// joined in order.
int32_t write_stdout(void*) {
    opal_thread_stdout_write("printed", 7);
    opal_thread_stdout_write(" at the end|", 12);
    return 0;
}

std::string g_stdout_seen;
void collect_stdout(const char* data, size_t size, void*) { g_stdout_seen.append(data, size); }

// What a thread writes to its standard output goes out when it ends: to its
// callback, or to the log.
TEST(ThreadStdout, FlushedWhenTheThreadEnds) {
    DeviceRun run = run_firmware([] {
        OpalThread* to_log = opal_thread_alloc_ex("ToLog", 2048, write_stdout, nullptr);
        opal_thread_start(to_log);
        opal_thread_join(to_log);
        OpalThread* to_callback = opal_thread_alloc_ex("ToCallback", 2048, write_stdout, nullptr);
        opal_thread_set_stdout_callback(to_callback, collect_stdout, nullptr);
        opal_thread_start(to_callback);
        opal_thread_join(to_callback);
    });
    // Exact equality on the log also shows that the second thread's text went to its callback and
    // not to the log as well.
    EXPECT_EQ(run.log, "printed at the end|");
    EXPECT_EQ(g_stdout_seen, "printed at the end|");
}

struct MisuseCase {
    const char* name;
    void (*act)();
};

int32_t noop(void*) { return 0; }

// A started thread that is still running for a while.
OpalThread* start_long_thread() {
    OpalThread* t = opal_thread_alloc_ex(
        "Long", 1024,
        [](void*) -> int32_t {
            // Keeps the thread running while the caller makes the forbidden call, which is
            // expected to crash the device.
            opal_delay_tick(100);
            return 0;
        },
        nullptr);
    opal_thread_start(t);
    return t;
}
int32_t service_returns(void*) { return 0; }

// The lambdas cannot capture, since act is a plain function pointer. 262144 is a multiple of 4, so
// only its size can be refused, while 1026 is 256 words plus 2 bytes. The service entries never
// start their thread: free, join and a new stack size are refused all the same.
const MisuseCase kMisuseCases[] = {
    {"StackSizeAboveLimit", [] { opal_thread_set_stack_size(opal_thread_alloc(), 262144); }},
    {"StackSizeNotWords", [] { opal_thread_set_stack_size(opal_thread_alloc(), 1026); }},
    {"StackSizeZero", [] { opal_thread_set_stack_size(opal_thread_alloc(), 0); }},
    {"StartWithoutStack",
        [] {
            OpalThread* t = opal_thread_alloc();
            opal_thread_set_callback(t, noop);
            opal_thread_start(t);
        }},
    {"StartWithoutCallback",
        [] {
            OpalThread* t = opal_thread_alloc();
            opal_thread_set_stack_size(t, 1024);
            opal_thread_start(t);
        }},
    {"ReturnCodeWhileRunning", [] { opal_thread_get_return_code(start_long_thread()); }},
    {"ConfigureWhileRunning", [] { opal_thread_set_name(start_long_thread(), "x"); }},
    {"PriorityAbove31", [] { opal_thread_set_priority(opal_thread_alloc(), static_cast<OpalThreadPriority>(32)); }},
    {"JoinSelf", [] { opal_thread_join(opal_thread_get_current()); }},
    {"NullThread", [] { opal_thread_get_state(nullptr); }},
    {"FreeService", [] { opal_thread_free(opal_thread_alloc_service("S", 1024, noop, nullptr)); }},
    {"JoinService", [] { opal_thread_join(opal_thread_alloc_service("S", 1024, noop, nullptr)); }},
    {"StackSizeOfAService",
        [] { opal_thread_set_stack_size(opal_thread_alloc_service("S", 1024, noop, nullptr), 2048); }},
    {"DelayInInterrupt", [] { run_in_interrupt([] { opal_delay_tick(1); }); }},
    {"YieldInInterrupt", [] { run_in_interrupt([] { opal_thread_yield(); }); }},
};

class ThreadMisuse : public testing::TestWithParam<MisuseCase> {};

// Comparing the message, and not just the crash, keeps a case from passing on some other failure,
// such as the crash of a returning service.
TEST_P(ThreadMisuse, IsACheckFailure) {
    DeviceRun run = run_firmware(GetParam().act);
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

INSTANTIATE_TEST_SUITE_P(Thread, ThreadMisuse, testing::ValuesIn(kMisuseCases),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

TEST(ThreadService, ReturningIsACrash) {
    DeviceRun run = run_firmware([] {
        opal_thread_start(opal_thread_alloc_service("Svc", 2048, service_returns, nullptr));
        opal_delay_tick(10);
    });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "Service threads MUST NOT return");
    EXPECT_NE(run.log.find("[CRASH][Svc] Service threads MUST NOT return"), std::string::npos);
}

// Errors come back as values with the top bit set, so bit 31 cannot serve as a flag. 0xFFFFFFFC
// answers bit 31 or a null thread, 0xFFFFFFFA a wait in an interrupt even with timeout 0,
// 0xFFFFFFFD a zero timeout with the flag not set, and 0xFFFFFFFE a timeout that ran out after its
// full 10 ticks.
TEST(ThreadFlags, ErrorCodes) {
    std::vector<uint32_t> results;
    run_firmware([&] {
        results.push_back(opal_thread_flags_set(opal_thread_get_current_id(), 0x80000001u));
        results.push_back(opal_thread_flags_set(nullptr, 1));
        run_in_interrupt([&] { results.push_back(opal_thread_flags_wait(1, OpalFlagWaitAny, 0)); });
        results.push_back(opal_thread_flags_wait(1, OpalFlagWaitAny, 0));
        results.push_back(opal_thread_flags_wait(0x80000000u, OpalFlagWaitAny, 0));
        const uint32_t before = opal_get_tick();
        results.push_back(opal_thread_flags_wait(1, OpalFlagWaitAny, 10));
        results.push_back(opal_get_tick() - before);
    });
    EXPECT_EQ(results,
        (std::vector<uint32_t>{0xFFFFFFFCu, 0xFFFFFFFCu, 0xFFFFFFFAu, 0xFFFFFFFDu, 0xFFFFFFFCu, 0xFFFFFFFEu, 10u}));
}

struct FlagsTarget {
    OpalThreadId waiter;
};

// Sets 0x1 after 5 ticks and 0x4 after 10, so a waiter for both bits must sleep through the first
// set.
int32_t set_flags_later(void* context) {
    auto* target = static_cast<FlagsTarget*>(context);
    opal_delay_tick(5);
    opal_thread_flags_set(target->waiter, 0x1);
    opal_delay_tick(5);
    opal_thread_flags_set(target->waiter, 0x4);
    return 0;
}

TEST(ThreadFlags, SetWaitAllAndNoClear) {
    std::vector<uint32_t> results;
    run_firmware([&] {
        const OpalThreadId self = opal_thread_get_current_id();
        results.push_back(opal_thread_flags_set(self, 0x3));                // value after the OR
        results.push_back(opal_thread_flags_wait(0x1, OpalFlagWaitAny, 0)); // the whole value
        results.push_back(opal_thread_flags_set(self, 0x4));                // 0x1 was cleared, 0x2 kept
        results.push_back(opal_thread_flags_wait(0x4, OpalFlagWaitAny | OpalFlagNoClear, 0));
        results.push_back(opal_thread_flags_set(self, 0x8)); // 0x4 kept by NoClear
        // Clears the flags from 0xE to 0. A leftover 0x4 would let the wait for 0x5 below end at
        // the first set, after 5 ticks instead of 10.
        results.push_back(opal_thread_flags_wait(0xE, OpalFlagWaitAll, 0));
        static FlagsTarget target;
        target.waiter = self;
        OpalThread* setter = opal_thread_alloc_ex("Setter", 2048, set_flags_later, &target);
        opal_thread_start(setter);
        const uint32_t before = opal_get_tick();
        // Returns when the second set completes the pair, 10 ticks in and well before the limit of
        // 100.
        results.push_back(opal_thread_flags_wait(0x5, OpalFlagWaitAll, 100));
        results.push_back(opal_get_tick() - before);
        opal_thread_join(setter);
    });
    EXPECT_EQ(results, (std::vector<uint32_t>{0x3, 0x3, 0x6, 0x6, 0xE, 0xE, 0x5, 10}));
}

TEST(KernelDelay, TickCounts) {
    std::vector<uint32_t> elapsed;
    run_firmware([&] {
        // A non-zero opal_delay_ms takes one tick more than asked, so 1 gives 2 and 250 gives 251,
        // which covers the partly spent tick it starts in. Zero does not wait, and opal_delay_tick
        // below adds nothing.
        for (uint32_t ms : {0u, 1u, 10u, 250u}) {
            const uint32_t before = opal_get_tick();
            opal_delay_ms(ms);
            elapsed.push_back(opal_get_tick() - before);
        }
        const uint32_t before = opal_get_tick();
        opal_delay_tick(10);
        elapsed.push_back(opal_get_tick() - before);
    });
    EXPECT_EQ(elapsed, (std::vector<uint32_t>{0, 2, 11, 251, 10}));
}

// With interrupts masked a delay busy-waits: virtual time moves, the tick
// does not.
TEST(KernelDelay, MaskedContextBusyWaits) {
    uint64_t spent_ns = 0;
    run_firmware([&] {
        __disable_irq();
        const uint64_t before = device_now_ns();
        opal_delay_ms(3);
        spent_ns = device_now_ns() - before;
        __enable_irq();
    });
    // 3 ms is 3000000 ns: the wait must not fall short and may overrun by less than 0.1 ms.
    EXPECT_GE(spent_ns, 3000000u);
    EXPECT_LT(spent_ns, 3100000u);
}

} // namespace

namespace {

// The stack guard region as the MPU holds it, and where it should be for the
// calling thread (its stack start rounded up to 32 bytes).
struct GuardSeen {
    uint32_t region_base;
    uint32_t expected;
};

GuardSeen stack_guard_now() {
    // RBAR shows whichever region RNR selects, so the selection must come first.
    MPU->RNR = OpalHalMpuRegionStack;
    const uint32_t base = MPU->RBAR & MPU_RBAR_ADDR_Msk;
    const auto start = reinterpret_cast<uintptr_t>(opal_thread_get_stack_start(opal_thread_get_current()));
    // Adding 31 and clearing the low five bits rounds up: a start of 0x20000104 gives 0x20000120,
    // and an aligned start is unchanged. The same mask on both values leaves only address bits to
    // compare.
    return {base, static_cast<uint32_t>((start + 31) & ~uintptr_t(31)) & MPU_RBAR_ADDR_Msk};
}

std::vector<GuardSeen> g_guards;

int32_t check_guard_in_turns(void*) {
    for (int i = 0; i < 3; i++) {
        g_guards.push_back(stack_guard_now());
        // Sleeping after each sample lets the other thread run, so a guard left over from that
        // thread would show in the next sample.
        opal_delay_tick(1);
    }
    return 0;
}

TEST(ThreadStackGuard, FollowsTheRunningThread) {
    DeviceRun run = run_firmware([] {
        OpalThread* a = opal_thread_alloc_ex("A", 2048, check_guard_in_turns, nullptr);
        OpalThread* b = opal_thread_alloc_ex("B", 4096, check_guard_in_turns, nullptr);
        opal_thread_start(a);
        opal_thread_start(b);
        opal_thread_join(a);
        opal_thread_join(b);
        // Both workers have ended, so this seventh sample checks the guard of the test thread's
        // own stack.
        g_guards.push_back(stack_guard_now());
    });
    EXPECT_FALSE(run.crashed) << run.log;
    ASSERT_EQ(g_guards.size(), 7u);
    for (size_t i = 0; i < g_guards.size(); i++) {
        EXPECT_EQ(g_guards[i].region_base, g_guards[i].expected) << "sample " << i;
    }
}

} // namespace
