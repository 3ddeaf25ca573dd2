// The order in which an event loop serves ready objects, timers, its tick
// and custom events, and how edge, level and once subscriptions behave, all in
// virtual time on a fresh virtual device per test.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/message_queue.h"
#include "core/stream_buffer.h"
#include "tests/evloop/evloop_harness.h"
#include "core/thread.h"

namespace {

using Trace = std::vector<std::string>;

// A named queue that a level callback drains one message per call.
struct NamedQueue {
    const char* name;
    OpalMessageQueue* queue;
};

void take_one_message(OpalEventLoopObject* object, void* context) {
    auto* named = static_cast<NamedQueue*>(context);
    EXPECT_EQ(object, reinterpret_cast<OpalEventLoopObject*>(named->queue));
    uint32_t value = 0;
    EXPECT_EQ(opal_message_queue_get(named->queue, &value, 0), OpalStatusOk);
    evloop_trace_at(std::string(named->name) + " " + std::to_string(value));
}

void put_value(OpalMessageQueue* queue, uint32_t value) {
    ASSERT_EQ(opal_message_queue_put(queue, &value, 0), OpalStatusOk);
}

void trace_context_text(void* context) { evloop_trace_at(static_cast<const char*>(context)); }

void stop_loop(void* context) {
    evloop_trace_at("stop");
    opal_event_loop_stop(static_cast<OpalEventLoop*>(context));
}

OpalEventLoopTimer* start_timer(
    OpalEventLoop* loop, uint32_t interval, OpalEventLoopTimerCallback callback, void* context) {
    OpalEventLoopTimer* timer = opal_event_loop_timer_alloc(loop, callback, OpalEventLoopTimerTypeOnce, context);
    opal_event_loop_timer_start(timer, interval);
    return timer;
}

TEST(EventLoopServeOrder, ReadyObjectsTakeTurnsWithTimersTickAndCustomEvents) {
    EvloopRun run = evloop_run([] {
        OpalEventLoop* loop = opal_event_loop_alloc();
        // Both queues hold messages before they are subscribed: level
        // subscriptions must not miss them.
        NamedQueue a{"A", opal_message_queue_alloc(4, sizeof(uint32_t))};
        NamedQueue b{"B", opal_message_queue_alloc(4, sizeof(uint32_t))};
        for (uint32_t v : {1, 2, 3}) put_value(a.queue, v);
        for (uint32_t v : {10, 20}) put_value(b.queue, v);
        opal_event_loop_subscribe_message_queue(loop, a.queue, OpalEventLoopEventIn, take_one_message, &a);
        opal_event_loop_subscribe_message_queue(loop, b.queue, OpalEventLoopEventIn, take_one_message, &b);

        opal_event_loop_set_custom_event_callback(loop, evloop_trace_custom, nullptr);
        opal_event_loop_set_custom_event(loop, 0x1);
        opal_event_loop_set_custom_event(loop, 0x4);
        opal_event_loop_tick_set(loop, 20, trace_context_text, const_cast<char*>("tick"));

        OpalEventLoopTimer* now = start_timer(loop, 0, trace_context_text, const_cast<char*>("timer 0"));
        // Due together with the second tick: timers go first.
        OpalEventLoopTimer* late = start_timer(loop, 40, trace_context_text, const_cast<char*>("timer 40"));
        OpalEventLoopTimer* stop = start_timer(loop, 50, stop_loop, loop);

        opal_event_loop_run(loop);

        opal_event_loop_unsubscribe(loop, reinterpret_cast<OpalEventLoopObject*>(a.queue));
        opal_event_loop_unsubscribe(loop, reinterpret_cast<OpalEventLoopObject*>(b.queue));
        for (OpalEventLoopTimer* timer : {now, late, stop}) opal_event_loop_timer_free(timer);
        opal_event_loop_free(loop);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace,
        (Trace{
            "0 A 1", // one waiting item per pass, then the timer queue, custom events, due timers
            "0 custom 0x5",
            "0 timer 0",
            "0 B 10",
            "0 A 2",
            "0 B 20",
            "0 A 3",
            "20 tick",
            "40 timer 40",
            "40 tick",
            "50 stop",
        }));
}

// A callback that never empties its queue keeps the object ready for ever;
// timers, the tick and custom events from another thread must still be
// served on time.
struct BusyScenario {
    OpalEventLoop* loop;
    OpalMessageQueue* queue;
    uint32_t busy_calls = 0;
    std::vector<uint32_t> timer_ticks;
    std::vector<uint32_t> tick_ticks;
    uint32_t custom_bits = 0;
    uint32_t custom_calls = 0;
};

TEST(EventLoopServeOrder, BusyObjectDoesNotStarveTimersTickOrCustomEvents) {
    static BusyScenario s;
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        s.queue = opal_message_queue_alloc(1, sizeof(uint32_t));
        put_value(s.queue, 7);
        opal_event_loop_subscribe_message_queue(
            s.loop, s.queue, OpalEventLoopEventIn,
            [](OpalEventLoopObject*, void*) {
                s.busy_calls++;
                evloop_spend_ms(1); // leaves the message where it is
            },
            nullptr);

        OpalEventLoopTimer* periodic = opal_event_loop_timer_alloc(
            s.loop, [](void*) { s.timer_ticks.push_back(opal_get_tick()); }, OpalEventLoopTimerTypePeriodic, nullptr);
        opal_event_loop_timer_start(periodic, 10);
        opal_event_loop_tick_set(
            s.loop, 25, [](void*) { s.tick_ticks.push_back(opal_get_tick()); }, nullptr);
        opal_event_loop_set_custom_event_callback(
            s.loop,
            [](uint32_t events, void*) {
                s.custom_bits |= events;
                s.custom_calls++;
            },
            nullptr);
        OpalEventLoopTimer* stop = start_timer(s.loop, 100, stop_loop, s.loop);

        evloop_thread_start("Raiser", OpalThreadPriorityHigh, [] {
            for (uint32_t bit = 0; bit < 6; bit++) {
                opal_delay_tick(15);
                opal_event_loop_set_custom_event(s.loop, 1u << bit);
            }
        });

        opal_event_loop_run(s.loop);
        opal_event_loop_unsubscribe(s.loop, reinterpret_cast<OpalEventLoopObject*>(s.queue));
        opal_event_loop_timer_free(periodic);
        opal_event_loop_timer_free(stop);
        opal_event_loop_free(s.loop);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    // The busy callback takes 1 ms, so every deadline is met within 1 ms.
    ASSERT_GE(s.timer_ticks.size(), 9u);
    for (size_t i = 0; i < s.timer_ticks.size(); i++) {
        uint32_t deadline = 10 * (i + 1);
        EXPECT_GE(s.timer_ticks[i], deadline);
        EXPECT_LE(s.timer_ticks[i], deadline + 1) << "timer " << i;
    }
    ASSERT_GE(s.tick_ticks.size(), 3u);
    for (size_t i = 0; i < s.tick_ticks.size(); i++) {
        EXPECT_LE(s.tick_ticks[i], 25 * (i + 1) + 1) << "tick " << i;
    }
    EXPECT_EQ(s.custom_bits, 0x3Fu);
    EXPECT_EQ(s.custom_calls, 6u);
    // The busy object had the rest of the time.
    EXPECT_GE(s.busy_calls, 80u);
}

// Edge subscriptions are called once per signal: messages stay in the queue
// and a burst that arrives between two passes is one call.
struct EdgeScenario {
    OpalEventLoop* loop;
    OpalMessageQueue* queue;
    std::vector<uint32_t> call_ticks;
};

TEST(EventLoopServeOrder, EdgeSubscriptionIsCalledOncePerSignal) {
    static EdgeScenario s;
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        s.queue = opal_message_queue_alloc(8, sizeof(uint32_t));
        // Present before the subscription: an edge subscription ignores it.
        put_value(s.queue, 0);
        opal_event_loop_subscribe_message_queue(
            s.loop, s.queue, OpalEventLoopEventIn | OpalEventLoopEventFlagEdge,
            [](OpalEventLoopObject*, void*) { s.call_ticks.push_back(opal_get_tick()); }, nullptr);

        evloop_thread_start("Producer", OpalThreadPriorityHigh, [] {
            opal_delay_tick(10);
            put_value(s.queue, 1);
            opal_delay_tick(10);
            put_value(s.queue, 2); // a burst of three signals before the loop runs
            put_value(s.queue, 3);
            put_value(s.queue, 4);
            opal_delay_tick(10);
            put_value(s.queue, 5);
        });
        OpalEventLoopTimer* stop = start_timer(s.loop, 50, stop_loop, s.loop);
        opal_event_loop_run(s.loop);

        EXPECT_EQ(opal_message_queue_get_count(s.queue), 6u);
        opal_event_loop_unsubscribe(s.loop, reinterpret_cast<OpalEventLoopObject*>(s.queue));
        opal_event_loop_timer_free(stop);
        opal_event_loop_free(s.loop);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(s.call_ticks, (std::vector<uint32_t>{10, 20, 30}));
}

// A once subscription is gone before its callback runs, so the callback may
// subscribe the object again.
struct OnceScenario {
    OpalEventLoop* loop;
    NamedQueue named;
    uint32_t calls = 0;
};

void once_take_and_renew(OpalEventLoopObject* object, void* context) {
    auto* s = static_cast<OnceScenario*>(context);
    s->calls++;
    take_one_message(object, &s->named);
    if (s->calls < 2) {
        opal_event_loop_subscribe_message_queue(
            s->loop, s->named.queue, OpalEventLoopEventIn | OpalEventLoopEventFlagOnce, once_take_and_renew, s);
    }
}

TEST(EventLoopServeOrder, OnceSubscriptionEndsBeforeItsCallbackAndCanBeRenewed) {
    static OnceScenario s;
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        s.named = {"Q", opal_message_queue_alloc(4, sizeof(uint32_t))};
        for (uint32_t v : {1, 2, 3}) put_value(s.named.queue, v);
        opal_event_loop_subscribe_message_queue(
            s.loop, s.named.queue, OpalEventLoopEventIn | OpalEventLoopEventFlagOnce, once_take_and_renew, &s);
        OpalEventLoopTimer* stop = start_timer(s.loop, 10, stop_loop, s.loop);
        opal_event_loop_run(s.loop);

        // The second call did not renew: the object is free for another loop
        // user, and the third message is still there.
        EXPECT_EQ(opal_message_queue_get_count(s.named.queue), 1u);
        opal_event_loop_subscribe_message_queue(
            s.loop, s.named.queue, OpalEventLoopEventIn, take_one_message, &s.named);
        opal_event_loop_unsubscribe(s.loop, reinterpret_cast<OpalEventLoopObject*>(s.named.queue));
        opal_event_loop_timer_free(stop);
        opal_event_loop_free(s.loop);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"0 Q 1", "0 Q 2", "10 stop"}));
}

// A callback may unsubscribe its own object and free it; the loop must not
// touch the object afterwards, and goes on serving the others.
struct UnsubscribeScenario {
    OpalEventLoop* loop;
    OpalStreamBuffer* buffer;
    NamedQueue other;
};

TEST(EventLoopServeOrder, CallbackMayUnsubscribeAndFreeItsOwnObject) {
    static UnsubscribeScenario s;
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        s.buffer = opal_stream_buffer_alloc(16, 1);
        ASSERT_EQ(opal_stream_buffer_send(s.buffer, "abc", 3, 0), 3u);
        s.other = {"Q", opal_message_queue_alloc(4, sizeof(uint32_t))};
        for (uint32_t v : {1, 2}) put_value(s.other.queue, v);

        opal_event_loop_subscribe_stream_buffer(
            s.loop, s.buffer, OpalEventLoopEventIn,
            [](OpalEventLoopObject* object, void*) {
                evloop_trace_at("buffer");
                // The data stays unread: the level still holds when the
                // callback returns.
                opal_event_loop_unsubscribe(s.loop, object);
                opal_stream_buffer_free(s.buffer);
            },
            nullptr);
        opal_event_loop_subscribe_message_queue(
            s.loop, s.other.queue, OpalEventLoopEventIn, take_one_message, &s.other);
        OpalEventLoopTimer* stop = start_timer(s.loop, 5, stop_loop, s.loop);
        opal_event_loop_run(s.loop);

        opal_event_loop_unsubscribe(s.loop, reinterpret_cast<OpalEventLoopObject*>(s.other.queue));
        opal_event_loop_timer_free(stop);
        opal_event_loop_free(s.loop);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"0 buffer", "0 Q 1", "0 Q 2", "5 stop"}));
}

// Out subscriptions watch for room: a writer fills the queue while there is
// space and is woken again when a reader takes a message.
struct WriterScenario {
    OpalEventLoop* loop;
    OpalMessageQueue* queue;
    uint32_t written = 0;
};

TEST(EventLoopServeOrder, OutSubscriptionIsServedWhileThereIsRoom) {
    static WriterScenario s;
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        s.queue = opal_message_queue_alloc(3, sizeof(uint32_t));
        opal_event_loop_subscribe_message_queue(
            s.loop, s.queue, OpalEventLoopEventOut,
            [](OpalEventLoopObject*, void*) {
                put_value(s.queue, s.written);
                evloop_trace_at("wrote " + std::to_string(s.written++));
            },
            nullptr);
        evloop_thread_start("Reader", OpalThreadPriorityHigh, [] {
            for (int i = 0; i < 2; i++) {
                opal_delay_tick(10);
                uint32_t value = 0;
                opal_message_queue_get(s.queue, &value, 0);
                evloop_trace_at("read " + std::to_string(value));
            }
        });
        OpalEventLoopTimer* stop = start_timer(s.loop, 30, stop_loop, s.loop);
        opal_event_loop_run(s.loop);
        opal_event_loop_unsubscribe(s.loop, reinterpret_cast<OpalEventLoopObject*>(s.queue));
        opal_event_loop_timer_free(stop);
        opal_event_loop_free(s.loop);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"0 wrote 0", "0 wrote 1", "0 wrote 2", "10 read 0", "10 wrote 3", "20 read 1",
                             "20 wrote 4", "30 stop"}));
}

} // namespace
