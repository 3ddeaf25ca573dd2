// The synchronisation objects on the virtual device: statuses in thread and
// interrupt context, time-outs in virtual ticks, and misuse.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/opal/core/event_flag.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/message_queue.h"
#include "lib/opal/core/mutex.h"
#include "lib/opal/core/semaphore.h"
#include "lib/opal/core/stream_buffer.h"
#include "lib/opal/core/thread.h"
#include "lib/opal/core/timer.h"
#include "opal_hal/regs/core_cm33.h"
#include "tests/core/device_fixture.h"

namespace {

// A status and the ticks the call took.
struct Timed {
    int32_t status;
    uint32_t ticks;
    // Lets whole vectors of results be compared in one assertion.
    bool operator==(const Timed&) const = default;
};

// Runs the call once and measures it in virtual ticks. Any status type is narrowed to int32_t, so
// event flag values and their error codes fit the same record. The unsigned subtraction stays
// right if the tick counter wraps during the call.
template <typename F>
Timed timed(F call) {
    const uint32_t before = opal_get_tick();
    const int32_t status = static_cast<int32_t>(call());
    return {status, opal_get_tick() - before};
}

// Used by the test framework to print a mismatch readably; it has to stay in the namespace of
// Timed to be found.
std::ostream& operator<<(std::ostream& out, const Timed& t) {
    return out << "{" << t.status << ", " << t.ticks << "t}";
}

// With a time-out of 0 a call that cannot proceed fails at once with ErrorResource; with a
// time-out above 0 it uses up all its ticks and then gives ErrorTimeout. A null message is refused
// as a parameter error although the queue has room.
TEST(MessageQueue, StatusesAndTimeouts) {
    std::vector<Timed> r;
    std::vector<uint32_t> got;
    run_firmware([&] {
        OpalMessageQueue* q = opal_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t v = 0;
        r.push_back(timed([&] { return opal_message_queue_get(q, &v, 0); }));  // empty, no wait
        r.push_back(timed([&] { return opal_message_queue_get(q, &v, 10); })); // empty, 10 ticks
        r.push_back(timed([&] { return opal_message_queue_put(q, nullptr, 0); }));
        for (uint32_t m : {11u, 22u}) r.push_back(timed([&] { return opal_message_queue_put(q, &m, 0); }));
        uint32_t m = 33;
        r.push_back(timed([&] { return opal_message_queue_put(q, &m, 0); }));
        r.push_back(timed([&] { return opal_message_queue_put(q, &m, 5); }));
        got.push_back(opal_message_queue_get_count(q));
        got.push_back(opal_message_queue_get_space(q));
        // Reading back 11 and then 22 shows first-in, first-out order, and that the two refused
        // attempts to put 33 overwrote nothing.
        for (int i = 0; i < 2; i++) {
            opal_message_queue_get(q, &v, 0);
            got.push_back(v);
        }
    });
    const std::vector<Timed> expected = {
        {OpalStatusErrorResource, 0},
        {OpalStatusErrorTimeout, 10},
        {OpalStatusErrorParameter, 0},
        {OpalStatusOk, 0},
        {OpalStatusOk, 0},
        {OpalStatusErrorResource, 0},
        {OpalStatusErrorTimeout, 5},
    };
    EXPECT_EQ(r, expected);
    EXPECT_EQ(got, (std::vector<uint32_t>{2, 0, 11, 22}));
}

// In an interrupt handler a non-zero time-out is a parameter error even though the queue has room,
// and the count of 0 right after it shows that nothing was stored. With time-out 0 the calls work
// and report empty or full as in a thread.
TEST(MessageQueue, InterruptHandlerRules) {
    std::vector<int32_t> r;
    std::vector<uint32_t> counts;
    run_firmware([&] {
        OpalMessageQueue* q = opal_message_queue_alloc(1, sizeof(uint32_t));
        run_in_interrupt([&] {
            uint32_t m = 5, v = 0;
            r.push_back(opal_message_queue_put(q, &m, 10)); // a time-out is not allowed here
            counts.push_back(opal_message_queue_get_count(q));
            r.push_back(opal_message_queue_get(q, &v, 0)); // empty
            r.push_back(opal_message_queue_put(q, &m, 0));
            r.push_back(opal_message_queue_put(q, &m, 0)); // full
            counts.push_back(opal_message_queue_get_count(q));
            counts.push_back(opal_message_queue_get_space(q));
            r.push_back(opal_message_queue_put(q, nullptr, 0));
        });
    });
    EXPECT_EQ(r, (std::vector<int32_t>{OpalStatusErrorParameter, OpalStatusErrorResource, OpalStatusOk,
                     OpalStatusErrorResource, OpalStatusErrorParameter}));
    EXPECT_EQ(counts, (std::vector<uint32_t>{0, 1, 0}));
}

// What the competing thread needs: the mutex and the list for its results. Both must outlive the
// thread.
struct Contender {
    OpalMutex* mutex;
    std::vector<Timed>* results;
};

// Tries without waiting and fails, then waits up to 20 ticks. Once it has the mutex it sleeps 5
// ticks before releasing, which gives the main thread time to see it as the owner.
int32_t contend(void* context) {
    auto* c = static_cast<Contender*>(context);
    c->results->push_back(timed([&] { return opal_mutex_acquire(c->mutex, 0); }));
    c->results->push_back(timed([&] { return opal_mutex_acquire(c->mutex, 20); }));
    opal_delay_tick(5); // holds it for a while
    c->results->push_back(timed([&] { return opal_mutex_release(c->mutex); }));
    return 0;
}

// The main thread takes the mutex twice, so the release at +3 leaves it held once and only the one
// at +6 frees it. Other starts waiting at 0 and therefore reports 6 ticks for its second acquire.
// A release without holding the mutex fails with ErrorResource.
TEST(Mutex, RecursiveNeedsAsManyReleases) {
    std::vector<Timed> mine, other;
    run_firmware([&] {
        OpalMutex* m = opal_mutex_alloc(OpalMutexTypeRecursive);
        mine.push_back(timed([&] { return opal_mutex_release(m); })); // not held
        mine.push_back(timed([&] { return opal_mutex_acquire(m, 0); }));
        mine.push_back(timed([&] { return opal_mutex_acquire(m, 0); }));
        static Contender c;
        // Assigned apart from the declaration, because a static is initialised only once while its
        // pointers belong to this run.
        c = {m, &other};
        OpalThread* t = opal_thread_alloc_ex("Other", 2048, contend, &c);
        opal_thread_set_priority(t, OpalThreadPriorityHigh);
        opal_thread_start(t); // runs at once: fails at once, then waits up to 20 ticks
        opal_delay_tick(3);
        mine.push_back(timed([&] { return opal_mutex_release(m); })); // still held once
        opal_delay_tick(3);
        mine.push_back(timed([&] { return opal_mutex_release(m); })); // now free: Other takes it
        // Ownership answers are stored as status 1 or 0, so they stay in sequence with the timed
        // results. Other is asleep holding the mutex at this point.
        mine.push_back({opal_mutex_get_owner(m) == opal_thread_get_id(t) ? 1 : 0, 0});
        opal_thread_join(t);
        mine.push_back({opal_mutex_get_owner(m) == nullptr ? 1 : 0, 0});
        opal_mutex_free(m);
    });
    EXPECT_EQ(mine, (std::vector<Timed>{{OpalStatusErrorResource, 0}, {OpalStatusOk, 0}, {OpalStatusOk, 0},
                        {OpalStatusOk, 0}, {OpalStatusOk, 0}, {1, 0}, {1, 0}}));
    EXPECT_EQ(other, (std::vector<Timed>{{OpalStatusErrorResource, 0}, {OpalStatusOk, 6}, {OpalStatusOk, 0}}));
    // At its first release the mutex went to the waiter at once.
}

TEST(Mutex, NormalMutexRules) {
    std::vector<int32_t> r;
    run_firmware([&] {
        OpalMutex* m = opal_mutex_alloc(OpalMutexTypeNormal);
        r.push_back(opal_mutex_release(m)); // nobody holds it
        r.push_back(opal_mutex_acquire(m, 0));
        // The same thread asks again for a mutex it already holds; a normal one makes it wait and
        // time out instead of counting up.
        r.push_back(timed([&] { return opal_mutex_acquire(m, 4); }).status); // not recursive
        run_in_interrupt([&] {
            // Both calls are refused with ErrorISR and leave the mutex alone, which the successful
            // release by the thread afterwards confirms.
            r.push_back(opal_mutex_acquire(m, 0));
            r.push_back(opal_mutex_release(m));
        });
        r.push_back(opal_mutex_release(m));
        opal_mutex_free(m);
    });
    EXPECT_EQ(r, (std::vector<int32_t>{OpalStatusErrorResource, OpalStatusOk, OpalStatusErrorTimeout,
                     OpalStatusErrorISR, OpalStatusErrorISR, OpalStatusOk}));
}

// The arguments of alloc are the maximum and then the initial count. The counting one starts at 1
// of 3, so its space is 2. Two releases in the interrupt fill it, the third fails, the acquire
// with a time-out is refused as a parameter error, and the last acquire brings it to 2.
TEST(Semaphore, BinaryCountingAndInterrupts) {
    std::vector<Timed> r;
    std::vector<uint32_t> counts;
    run_firmware([&] {
        OpalSemaphore* binary = opal_semaphore_alloc(1, 1);
        r.push_back(timed([&] { return opal_semaphore_acquire(binary, 0); }));
        r.push_back(timed([&] { return opal_semaphore_acquire(binary, 0); }));
        r.push_back(timed([&] { return opal_semaphore_acquire(binary, 7); }));
        r.push_back(timed([&] { return opal_semaphore_release(binary); }));
        r.push_back(timed([&] { return opal_semaphore_release(binary); })); // at its maximum
        OpalSemaphore* counting = opal_semaphore_alloc(3, 1);
        counts.push_back(opal_semaphore_get_count(counting));
        counts.push_back(opal_semaphore_get_space(counting));
        run_in_interrupt([&] {
            // These results get 0 ticks by hand instead of through timed(); only their statuses
            // are under test.
            r.push_back({opal_semaphore_release(counting), 0});
            r.push_back({opal_semaphore_release(counting), 0});
            r.push_back({opal_semaphore_release(counting), 0});    // full
            r.push_back({opal_semaphore_acquire(counting, 1), 0}); // no waiting here
            r.push_back({opal_semaphore_acquire(counting, 0), 0});
        });
        counts.push_back(opal_semaphore_get_count(counting));
    });
    EXPECT_EQ(r, (std::vector<Timed>{{OpalStatusOk, 0}, {OpalStatusErrorResource, 0}, {OpalStatusErrorTimeout, 7},
                     {OpalStatusOk, 0}, {OpalStatusErrorResource, 0}, {OpalStatusOk, 0}, {OpalStatusOk, 0},
                     {OpalStatusErrorResource, 0}, {OpalStatusErrorParameter, 0}, {OpalStatusOk, 0}}));
    EXPECT_EQ(counts, (std::vector<uint32_t>{1, 2, 2}));
}

struct FlagSetter {
    OpalEventFlag* flag;
};

// Sets bit 0 from a thread at +4 and bit 1 from an interrupt at +8. A wait for both bits must
// sleep through the first and end at the second.
int32_t set_flag_bits_later(void* context) {
    auto* s = static_cast<FlagSetter*>(context);
    opal_delay_tick(4);
    opal_event_flag_set(s->flag, 0x1);
    opal_delay_tick(4);
    run_in_interrupt([&] { opal_event_flag_set(s->flag, 0x2); });
    return 0;
}

TEST(EventFlag, SetClearWaitAndTimeouts) {
    std::vector<Timed> r;
    DeviceRun run = run_firmware([&] {
        OpalEventFlag* f = opal_event_flag_alloc();
        r.push_back({static_cast<int32_t>(opal_event_flag_set(f, 0x1)), 0});
        // Only bit 0 is set, so waiting for both fails at once, then after 6 ticks. Neither failed
        // wait clears the bit: the next wait, for any bit and with NoClear, still returns 0x1 and
        // leaves it set for the clear that follows.
        r.push_back(timed([&] { return opal_event_flag_wait(f, 0x3, OpalFlagWaitAll, 0); }));
        r.push_back(timed([&] { return opal_event_flag_wait(f, 0x3, OpalFlagWaitAll, 6); }));
        r.push_back(timed([&] { return opal_event_flag_wait(f, 0x3, OpalFlagWaitAny | OpalFlagNoClear, 0); }));
        r.push_back({static_cast<int32_t>(opal_event_flag_clear(f, 0x1)), 0}); // value before
        r.push_back({static_cast<int32_t>(opal_event_flag_get(f)), 0});
        static FlagSetter s;
        s.flag = f;
        opal_thread_start(opal_thread_alloc_ex("Setter", 2048, set_flag_bits_later, &s));
        // Returns 0x3 after 8 ticks, when Setter has supplied the second bit. Without NoClear the
        // bits waited for are removed on return, so the value read next is 0.
        r.push_back(timed([&] { return opal_event_flag_wait(f, 0x3, OpalFlagWaitAll, 100); }));
        r.push_back({static_cast<int32_t>(opal_event_flag_get(f)), 0}); // cleared on return
        // Bits 1 and 2 are set and the interrupt clears bit 1. That call returns the value before
        // the change, 0x6; the change itself shows only after the tick below, as 0x4.
        opal_event_flag_set(f, 0x6);
        run_in_interrupt([&] { r.push_back({static_cast<int32_t>(opal_event_flag_clear(f, 0x2)), 0}); });
        opal_delay_tick(1); // the timer task applies the deferred clear
        r.push_back({static_cast<int32_t>(opal_event_flag_get(f)), 0});
        opal_delay_tick(5);
        opal_event_flag_free(f);
    });
    EXPECT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(r, (std::vector<Timed>{{0x1, 0}, {int32_t(OpalFlagErrorResource), 0}, {int32_t(OpalFlagErrorTimeout), 6},
                     {0x1, 0}, {0x1, 0}, {0, 0}, {0x3, 8}, {0, 0}, {0x6, 0}, {0x4, 0}}));
}

// Sending 19 bytes stores the 16 that fit and reports 16. The extra byte then waits 3 ticks for
// room and reports 0. Receiving 10 leaves 6, the interrupt adds 2, and its receive drains all 8.
// The final receive finds nothing and returns 0 after its full 9 ticks.
TEST(StreamBuffer, SizeSixteenHoldsSixteenBytes) {
    std::vector<size_t> r;
    std::string received;
    run_firmware([&] {
        OpalStreamBuffer* b = opal_stream_buffer_alloc(16, 1);
        const char text[] = "0123456789abcdefXYZ";
        r.push_back(opal_stream_buffer_send(b, text, 19, 0));
        r.push_back(opal_stream_buffer_bytes_available(b));
        r.push_back(opal_stream_buffer_send(b, "Q", 1, 3));
        char out[32] = {};
        r.push_back(opal_stream_buffer_receive(b, out, 10, 0));
        received.assign(out, 10);
        run_in_interrupt([&] {
            r.push_back(opal_stream_buffer_send(b, "XY", 2, 100)); // the time-out is ignored
            char rest[32] = {};
            r.push_back(opal_stream_buffer_receive(b, rest, 32, 100));
            // Appended as a terminated string, which works because the array is zeroed and only 8
            // of its 32 bytes are filled.
            received.append(rest);
        });
        const uint32_t before = opal_get_tick();
        r.push_back(opal_stream_buffer_receive(b, out, 4, 9));
        r.push_back(opal_get_tick() - before);
        opal_stream_buffer_free(b);
    });
    EXPECT_EQ(r, (std::vector<size_t>{16, 16, 0, 10, 2, 8, 0, 9}));
    EXPECT_EQ(received, "0123456789abcdefXY");
}

std::vector<uint32_t> g_fired;
// Records the tick of each expiry. The misuse table also uses it where a timer needs a valid
// callback.
void note_tick(void*) { g_fired.push_back(opal_get_tick()); }

// Restarting at +25 begins a new period from that moment, so the next expiries are at 35 and 45
// rather than at 30. The timer is stopped at 47 and the following 30 ticks stay silent. At 77 the
// one-shot timer starts, fires at 82, and must not fire again in the 15 ticks left.
TEST(Timer, PeriodicRestartsFromTheCall) {
    uint32_t started = 0;
    std::vector<int32_t> statuses;
    run_firmware([&] {
        OpalTimer* t = opal_timer_alloc(note_tick, OpalTimerTypePeriodic, nullptr);
        started = opal_get_tick();
        statuses.push_back(opal_timer_start(t, 10));
        opal_delay_tick(25);                         // fires at +10, +20
        statuses.push_back(opal_timer_start(t, 10)); // restart at +25
        opal_delay_tick(22);                         // fires at +35, +45
        statuses.push_back(opal_timer_stop(t));
        opal_delay_tick(30);
        OpalTimer* once = opal_timer_alloc(note_tick, OpalTimerTypeOnce, nullptr);
        statuses.push_back(opal_timer_start(once, 5)); // at +82
        opal_delay_tick(20);
    });
    EXPECT_EQ(statuses, (std::vector<int32_t>{0, 0, 0, 0}));
    std::vector<uint32_t> relative;
    // Made relative to the first start, so the expected numbers do not depend on how long start-up
    // took.
    for (uint32_t at : g_fired) relative.push_back(at - started);
    EXPECT_EQ(relative, (std::vector<uint32_t>{10, 20, 35, 45, 82}));
}

// The levels an event loop reads through the contracts.
TEST(EventLoopContract, LevelsFollowTheObjects) {
    std::vector<bool> levels;
    run_firmware([&] {
        // Adds three values for each object: the level for In, the level for Out, and whether no
        // item is linked for In. The expected list is therefore read in groups of three.
        auto both = [&](const OpalEventLoopContract& contract, void* object) {
            levels.push_back(contract.get_level(object, OpalEventLoopEventIn));
            levels.push_back(contract.get_level(object, OpalEventLoopEventOut));
            levels.push_back(contract.get_link(object)->item_in == nullptr);
        };
        OpalMessageQueue* q = opal_message_queue_alloc(1, 4);
        both(opal_message_queue_event_loop_contract, q); // empty
        // "abc" with its terminator is exactly the 4 bytes of one message, and it fills the queue:
        // In turns true and Out false.
        opal_message_queue_put(q, "abc", 0);
        both(opal_message_queue_event_loop_contract, q); // full
        OpalSemaphore* s = opal_semaphore_alloc(2, 1);
        both(opal_semaphore_event_loop_contract, s); // one of two
        OpalStreamBuffer* b = opal_stream_buffer_alloc(4, 4);
        // One byte is enough for both levels to be true, even though the trigger level is 4: data
        // is there to read and room is left to write.
        opal_stream_buffer_send(b, "x", 1, 0);
        both(opal_stream_buffer_event_loop_contract, b); // one byte, below the trigger level
    });
    EXPECT_EQ(levels, (std::vector<bool>{false, true, true, true, false, true, true, true, true, true, true, true}));
}

// The edge flag is passed alone, without In or Out, and the get_level call ends in a fatal error
// rather than in a failed check.
TEST(EventLoopContract, AnEventOtherThanInOrOutIsAFatalError) {
    DeviceRun run = run_firmware([] {
        opal_message_queue_event_loop_contract.get_level(opal_message_queue_alloc(1, 1), OpalEventLoopEventFlagEdge);
    });
    EXPECT_EQ(run.crash_message, "Fatal Error");
}

TEST(EventLoopContract, ANullObjectIsAnAssertion) {
    DeviceRun run = run_firmware([] { opal_semaphore_event_loop_contract.get_link(nullptr); });
    EXPECT_EQ(run.crash_message, "opal_assert failed");
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The act has no captures, so it fits a plain function pointer.
struct MisuseCase {
    const char* name;
    void (*act)();
};

// Every entry must end in "opal_check failed"; a misuse with another message needs a test of its
// own. The flag value 0x1000000 is bit 24, the first one outside bits 0 to 23.
const MisuseCase kMisuseCases[] = {
    {"QueueOfZeroMessages", [] { opal_message_queue_alloc(0, 4); }},
    {"QueueOfEmptyMessages", [] { opal_message_queue_alloc(4, 0); }},
    {"QueueAllocInInterrupt", [] { run_in_interrupt([] { opal_message_queue_alloc(1, 1); }); }},
    {"NullQueue", [] { opal_message_queue_get_count(nullptr); }},
    {"SemaphoreInitialAboveMax", [] { opal_semaphore_alloc(1, 2); }},
    {"SemaphoreMaxZero", [] { opal_semaphore_alloc(0, 0); }},
    {"EventFlagBeyond24Bits", [] { opal_event_flag_set(opal_event_flag_alloc(), 0x1000000); }},
    {"EventFlagWaitInInterrupt",
        [] {
            // Allocated in the thread, so that the wait is the only call made from the interrupt;
            // the timer and mutex cases below do the same.
            OpalEventFlag* f = opal_event_flag_alloc();
            run_in_interrupt([&] { opal_event_flag_wait(f, 1, OpalFlagWaitAny, 0); });
        }},
    {"StreamBufferOfSizeZero", [] { opal_stream_buffer_alloc(0, 1); }},
    {"StreamBufferFreeWhileWatched",
        [] {
            OpalStreamBuffer* b = opal_stream_buffer_alloc(4, 1);
            static int watcher;
            // A non-null item_in marks the buffer as watched. The address of a static integer
            // stands in for an event loop item.
            opal_stream_buffer_event_loop_contract.get_link(b)->item_in =
                reinterpret_cast<OpalEventLoopItem*>(&watcher);
            opal_stream_buffer_free(b);
        }},
    {"TimerWithoutCallback", [] { opal_timer_alloc(nullptr, OpalTimerTypeOnce, nullptr); }},
    {"TimerForever",
        [] { opal_timer_start(opal_timer_alloc(note_tick, OpalTimerTypeOnce, nullptr), OpalWaitForever); }},
    {"TimerStartInInterrupt",
        [] {
            OpalTimer* t = opal_timer_alloc(note_tick, OpalTimerTypeOnce, nullptr);
            run_in_interrupt([&] { opal_timer_start(t, 5); });
        }},
    {"TimerAllocWithInterruptsMasked",
        [] {
            // The call is made from a thread, yet masked interrupts alone must make the allocation
            // fail its check.
            __disable_irq();
            opal_timer_alloc(note_tick, OpalTimerTypeOnce, nullptr);
        }},
    {"MutexFreeInInterrupt",
        [] {
            OpalMutex* m = opal_mutex_alloc(OpalMutexTypeNormal);
            run_in_interrupt([&] { opal_mutex_free(m); });
        }},
};

class SyncMisuse : public testing::TestWithParam<MisuseCase> {};

TEST_P(SyncMisuse, IsACheckFailure) {
    // The act itself is the firmware body, so each case boots a device of its own and a crash
    // cannot affect the next case.
    DeviceRun run = run_firmware(GetParam().act);
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

INSTANTIATE_TEST_SUITE_P(Sync, SyncMisuse, testing::ValuesIn(kMisuseCases),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

// Kept out of the table because the message differs. It can share the name SyncMisuse, since the
// parameterised cases are registered under the prefix Sync/.
TEST(SyncMisuse, UnknownMutexTypeIsAFatalError) {
    DeviceRun run = run_firmware([] { opal_mutex_alloc(static_cast<OpalMutexType>(5)); });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "Fatal Error");
}

} // namespace
