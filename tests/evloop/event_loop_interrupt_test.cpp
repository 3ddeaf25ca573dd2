// Interrupt handlers wake an event loop: a queue put, a custom event and a
// stop raised in interrupt context are served on the loop's thread at once.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/message_queue.h"
#include "tests/evloop/evloop_harness.h"

namespace {

using Trace = std::vector<std::string>;

// The lambdas below capture nothing, so handlers and loop callbacks reach the loop and the queue
// through these two variables. Both are set before the first handler is scheduled.
OpalEventLoop* loop;
OpalMessageQueue* queue;

TEST(EventLoopInterrupts, QueuePutCustomEventAndStopFromHandlersWakeTheLoop) {
    EvloopRun run = evloop_run([] {
        loop = opal_event_loop_alloc();
        queue = opal_message_queue_alloc(2, sizeof(uint32_t));
        opal_event_loop_subscribe_message_queue(
            loop, queue, OpalEventLoopEventIn,
            [](OpalEventLoopObject*, void*) {
                uint32_t value = 0;
                // A timeout of 0 takes the message without blocking the loop's thread.
                opal_message_queue_get(queue, &value, 0);
                evloop_trace_at("queue " + std::to_string(value));
            },
            nullptr);
        opal_event_loop_set_custom_event_callback(
            loop, [](uint32_t events, void*) { evloop_trace_at("custom " + std::to_string(events)); }, nullptr);

        evloop_irq_at(10, 5, [] {
            uint32_t value = 42;
            // Timeout 0 again: an interrupt handler cannot wait for room. The queue holds two
            // messages and gets only one here, so the put must succeed.
            EXPECT_EQ(opal_message_queue_put(queue, &value, 0), OpalStatusOk);
        });
        evloop_irq_at(20, 6, [] { opal_event_loop_set_custom_event(loop, 0x2); });
        evloop_irq_at(30, 7, [] { opal_event_loop_stop(loop); });

        opal_event_loop_run(loop);
        evloop_trace_at("returned");
        // The loop can be freed only once nothing is subscribed to it, so the queue is taken off
        // first.
        opal_event_loop_unsubscribe(loop, reinterpret_cast<OpalEventLoopObject*>(queue));
        opal_event_loop_free(loop);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    // Each entry carries the time its handler was raised, 10, 20 and 30, so a late wake-up fails
    // the comparison too.
    EXPECT_EQ(run.trace, (Trace{"10 queue 42", "20 custom 2", "30 returned"}));
}

} // namespace
