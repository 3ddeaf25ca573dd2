// Stopping, re-running and freeing event loops, custom events that come
// before their callback, and the thread's exit signal.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "tests/evloop/evloop_harness.h"
#include "core/thread.h"

namespace {

using Trace = std::vector<std::string>;

// Handles that a test shares with its callbacks. Each test keeps its own static instance, because
// the loop, timer and thread callbacks capture nothing and can reach only static storage. Being
// static, a handle that a test doesn't use stays null.
struct Loop {
    OpalEventLoop* loop;
    OpalMessageQueue* queue;
    OpalEventLoopTimer* timer;
};

// Marks in the trace the tick at which the run came back, so what one run served can be told apart
// from what the next one served.
void run_and_trace(OpalEventLoop* loop) {
    opal_event_loop_run(loop);
    evloop_trace_at("returned");
}

// The stop request is remembered although no run is active, and the first run uses it up. If it
// stayed set, the second run would also return without serving the queue.
TEST(EventLoopStop, StopBeforeRunReturnsAtFirstWakeUpAndKeepsReadyObjects) {
    static Loop s;
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        s.queue = opal_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t value = 5;
        opal_message_queue_put(s.queue, &value, 0);
        opal_event_loop_subscribe_message_queue(
            s.loop, s.queue, OpalEventLoopEventIn,
            [](OpalEventLoopObject*, void*) {
                uint32_t taken = 0;
                opal_message_queue_get(s.queue, &taken, 0);
                evloop_trace_at("queue " + std::to_string(taken));
                // Nothing else ends the second run: once this message is taken, the loop would
                // have no more work and no stop to wake for.
                opal_event_loop_stop(s.loop);
            },
            nullptr);

        opal_event_loop_stop(s.loop);
        run_and_trace(s.loop); // the ready queue is not served by this run
        // Moves the virtual clock between the runs, so the tick in front of each trace line shows
        // which run produced it: 0 for the first, 3 for the second.
        opal_delay_tick(3);
        run_and_trace(s.loop); // but by the next one

        opal_event_loop_unsubscribe(s.loop, reinterpret_cast<OpalEventLoopObject*>(s.queue));
        opal_event_loop_free(s.loop);
    });

    // A body that did not finish leaves a partial trace, so the test ends here with the log
    // instead of comparing it.
    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"0 returned", "3 queue 5", "3 returned"}));
}

// Work raised in the same pass as a stop (custom events, timer requests,
// other ready objects) is kept for the next run instead of being dropped.
TEST(EventLoopStop, WorkRaisedTogetherWithStopIsServedByTheNextRun) {
    static Loop s;
    static OpalMessageQueue* second;
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        s.queue = opal_message_queue_alloc(2, sizeof(uint32_t));
        second = opal_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t value = 1;
        opal_message_queue_put(s.queue, &value, 0);
        opal_message_queue_put(second, &value, 0);
        opal_event_loop_set_custom_event_callback(s.loop, evloop_trace_custom, nullptr);
        // Allocated but not started. The first queue's callback starts it, and its own stop is
        // what ends the second run.
        s.timer = opal_event_loop_timer_alloc(
            s.loop,
            [](void*) {
                evloop_trace_at("timer");
                opal_event_loop_stop(s.loop);
            },
            OpalEventLoopTimerTypeOnce, nullptr);

        // Captures nothing, so it converts to a plain callback pointer; the text to trace comes in
        // through the context.
        auto take = [](OpalEventLoopObject* object, void* context) {
            uint32_t taken = 0;
            opal_message_queue_get(reinterpret_cast<OpalMessageQueue*>(object), &taken, 0);
            evloop_trace_at(static_cast<const char*>(context));
        };
        opal_event_loop_subscribe_message_queue(
            s.loop, s.queue, OpalEventLoopEventIn,
            [](OpalEventLoopObject* object, void*) {
                // The message has to be taken here. A level subscription with a message left would
                // be ready again in the second run and add another "first" line.
                uint32_t taken = 0;
                opal_message_queue_get(reinterpret_cast<OpalMessageQueue*>(object), &taken, 0);
                evloop_trace_at("first");
                // One callback leaves three kinds of work pending, then asks for the stop: a
                // custom bit, a timer request with interval 0, and the second queue, which still
                // holds its message. The run returns at tick 0 with none of them served.
                opal_event_loop_set_custom_event(s.loop, 0x2);
                opal_event_loop_timer_start(s.timer, 0);
                opal_event_loop_stop(s.loop);
            },
            nullptr);
        opal_event_loop_subscribe_message_queue(
            s.loop, second, OpalEventLoopEventIn, take, const_cast<char*>("second"));

        run_and_trace(s.loop);
        opal_delay_tick(7);
        run_and_trace(s.loop);

        opal_event_loop_unsubscribe(s.loop, reinterpret_cast<OpalEventLoopObject*>(s.queue));
        opal_event_loop_unsubscribe(s.loop, reinterpret_cast<OpalEventLoopObject*>(second));
        opal_event_loop_timer_free(s.timer);
        opal_event_loop_free(s.loop);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    // The second run serves the object first, then the custom bit, then the timer. That order
    // matters to the test, because the timer's callback stops the loop: work served after it would
    // be missing from this run.
    EXPECT_EQ(
        run.trace, (Trace{
                       "0 first",
                       "0 returned",
                       "7 second", // the waiting object, the timer request and the custom bit all survived the stop
                       "7 custom 0x2",
                       "7 timer",
                       "7 returned",
                   }));
}

TEST(EventLoopStop, ExitSignalStopsTheLoopAndFreeRemovesTheHandler) {
    static Loop s;
    static OpalEventLoop* second;
    EvloopRun run = evloop_run([] {
        OpalThread* self = opal_thread_get_current();
        s.loop = opal_event_loop_alloc();
        // A second loop of the same thread leaves the first one's handler.
        second = opal_event_loop_alloc();
        // The context of the thread's signal handler tells which loop installed it. It must still
        // be the first loop after the second is allocated, and again after the second is freed.
        EXPECT_EQ(opal_thread_get_signal_context(self), s.loop);
        opal_event_loop_free(second);
        EXPECT_EQ(opal_thread_get_signal_context(self), s.loop);

        s.timer = opal_event_loop_timer_alloc(
            s.loop,
            [](void*) {
                // The callback runs on the loop's own thread while the loop is running, so the
                // current thread is the one that carries the handler. The handler is called
                // directly with each signal, and its return value says whether it took it.
                OpalThread* thread = opal_thread_get_current();
                OpalThreadSignalCallback signal = opal_thread_get_signal_callback(thread);
                void* context = opal_thread_get_signal_context(thread);
                evloop_trace_at(std::string("about to exit ") +
                                (signal(OpalSignalAboutToExit, nullptr, context) ? "handled" : "ignored"));
                evloop_trace_at(
                    std::string("custom ") + (signal(OpalSignalCustom, nullptr, context) ? "handled" : "ignored"));
                // Only this signal is handled, and it also stops the loop: the test has no other
                // stop, yet the run returns at the same tick 4.
                evloop_trace_at(
                    std::string("exit ") + (signal(OpalSignalExit, nullptr, context) ? "handled" : "ignored"));
            },
            OpalEventLoopTimerTypeOnce, nullptr);
        opal_event_loop_timer_start(s.timer, 4);
        run_and_trace(s.loop);

        opal_event_loop_timer_free(s.timer);
        opal_event_loop_free(s.loop);
        EXPECT_EQ(opal_thread_get_signal_callback(self), nullptr);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"4 about to exit ignored", "4 custom ignored", "4 exit handled", "4 returned"}));
}

TEST(EventLoopCustomEvents, RaisedBeforeTheCallbackExistsAreDeliveredOnceInstalled) {
    static Loop s;
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        opal_event_loop_set_custom_event(s.loop, 0x1);
        opal_event_loop_set_custom_event(s.loop, 0x8);
        // Installs the callback from inside the running loop at tick 6. The bits 0x1 and 0x8 have
        // waited since tick 0 and arrive in one call as 0x9.
        s.timer = opal_event_loop_timer_alloc(
            s.loop, [](void*) { opal_event_loop_set_custom_event_callback(s.loop, evloop_trace_custom, nullptr); },
            OpalEventLoopTimerTypeOnce, nullptr);
        opal_event_loop_timer_start(s.timer, 6);
        // Stopping four ticks later, not in the first timer, leaves the loop time to show that the
        // bits are not delivered a second time.
        OpalEventLoopTimer* stop = opal_event_loop_timer_alloc(
            s.loop, [](void*) { opal_event_loop_stop(s.loop); }, OpalEventLoopTimerTypeOnce, nullptr);
        opal_event_loop_timer_start(stop, 10);
        run_and_trace(s.loop);

        opal_event_loop_timer_free(s.timer);
        opal_event_loop_timer_free(stop);
        opal_event_loop_free(s.loop);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"6 custom 0x9", "10 returned"}));
}

// Custom events and stops may come from other threads; bits raised while the
// loop's thread is busy are collected into one delivery.
TEST(EventLoopCustomEvents, RaisesFromAnotherThreadAreCollected) {
    static Loop s;
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        opal_event_loop_set_custom_event_callback(s.loop, evloop_trace_custom, nullptr);
        evloop_thread_start("Raiser", OpalThreadPriorityHigh, [] {
            opal_delay_tick(5);
            // No wait separates these two raises, so they merge into 0x30. The delay after them
            // lets the loop deliver that before 0x1 is raised, which therefore arrives alone at
            // tick 10.
            opal_event_loop_set_custom_event(s.loop, 0x10);
            opal_event_loop_set_custom_event(s.loop, 0x20);
            opal_delay_tick(5);
            opal_event_loop_set_custom_event(s.loop, 0x1);
            opal_delay_tick(5);
            opal_event_loop_stop(s.loop);
        });
        run_and_trace(s.loop);
        opal_event_loop_free(s.loop);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"5 custom 0x30", "10 custom 0x1", "15 returned"}));
}

TEST(EventLoopFree, ReportsNotificationBitsThatWereNeverSeen) {
    EvloopRun run = evloop_run([] {
        // The expected line is a debug message, so the level must let it through before the first
        // loop is freed.
        opal_log_set_level(OpalLogLevelDebug);
        OpalEventLoop* loop = opal_event_loop_alloc();
        opal_event_loop_set_custom_event(loop, 0x4);
        // The loop never ran, so the raised event is still pending when it is freed. The report
        // shows 0x10, not the custom bit 0x4, because it lists the loop's notification bits.
        opal_event_loop_free(loop);

        // A loop whose bits were all seen frees quietly.
        OpalEventLoop* quiet = opal_event_loop_alloc();
        opal_event_loop_free(quiet);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    const std::string line = "[D][OpalEventLoop] \x1b[0mSome events were not processed: 0x10\r\n";
    size_t first = run.log.find(line);
    ASSERT_NE(first, std::string::npos) << run.log;
    // Searching on from just past the first match proves the line occurs once, so the second loop
    // did not log it.
    EXPECT_EQ(run.log.find(line, first + 1), std::string::npos) << run.log;
}

} // namespace
