// Publish/subscribe: fan-out order, callbacks on the publisher's thread, and
// what callbacks and other threads may do while a publish runs.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/kernel.h"
#include "core/pubsub.h"
#include "tests/evloop/evloop_harness.h"
#include "core/thread.h"

namespace {

using Trace = std::vector<std::string>;

// Traces "<subscriber> got <message> in <thread>".
void trace_delivery(const void* message, void* context) {
    evloop_trace(std::string(static_cast<const char*>(context)) + " got " + static_cast<const char*>(message) + " in " +
                 opal_thread_get_name(opal_thread_get_current_id()));
}

void* text(const char* t) { return const_cast<char*>(t); }

TEST(PubSubFanOut, NewestSubscriberFirstOnThePublishersThread) {
    static OpalPubSub* hub;
    EvloopRun run = evloop_run([] {
        hub = opal_pubsub_alloc();
        opal_pubsub_subscribe(hub, trace_delivery, text("A"));
        OpalPubSubSubscription* b = opal_pubsub_subscribe(hub, trace_delivery, text("B"));
        opal_pubsub_subscribe(hub, trace_delivery, text("C"));
        opal_pubsub_publish(hub, text("one"));
        opal_pubsub_unsubscribe(hub, b);
        evloop_thread_start("Publisher", OpalThreadPriorityHigh, [] { opal_pubsub_publish(hub, text("two")); });
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{
                             "C got one in Test",
                             "B got one in Test",
                             "A got one in Test",
                             "C got two in Publisher",
                             "A got two in Publisher",
                         }));
}

// A callback may use other hubs; a subscriber of another thread that leaves
// while a publish runs waits until the publish has finished.
TEST(PubSubFanOut, UnsubscribeFromAnotherThreadWaitsForTheRunningPublish) {
    static OpalPubSub* events;
    static OpalPubSub* audit;
    static OpalPubSubSubscription* leaving;
    EvloopRun run = evloop_run([] {
        events = opal_pubsub_alloc();
        audit = opal_pubsub_alloc();
        static OpalPubSubSubscription* audit_sub = opal_pubsub_subscribe(audit, trace_delivery, text("audit"));
        leaving = opal_pubsub_subscribe(events, trace_delivery, text("leaver"));
        opal_pubsub_subscribe(
            events,
            [](const void* message, void*) {
                evloop_trace_at("slow subscriber starts");
                opal_pubsub_publish(audit, const_cast<void*>(message));
                if (audit_sub) {
                    opal_pubsub_unsubscribe(audit, audit_sub); // another hub: allowed
                    audit_sub = nullptr;
                }
                opal_delay_tick(10); // the other thread tries to leave meanwhile
                evloop_trace_at("slow subscriber ends");
            },
            nullptr);
        evloop_thread_start("Leaver", OpalThreadPriorityHigh, [] {
            opal_delay_tick(5); // in the middle of the first publish
            evloop_trace_at("leaving");
            opal_pubsub_unsubscribe(events, leaving);
            evloop_trace_at("left");
        });
        opal_pubsub_publish(events, text("event"));
        opal_pubsub_publish(events, text("after"));
        opal_pubsub_publish(audit, text("unheard"));
        opal_delay_tick(1);
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{
                             "0 slow subscriber starts",
                             "audit got event in Test",
                             "5 leaving",
                             "10 slow subscriber ends",
                             "leaver got event in Test", // the publish that was running completes
                             "10 left",
                             "10 slow subscriber starts", // the audit hub has nobody left
                             "20 slow subscriber ends",
                         }));
}

// One misuse: the body is expected to crash the device, and the message is the text its crash
// report must carry. The name becomes part of the test's name, so it has to be unique and made of
// letters, digits or underscores.
struct PubSubMisuseCase {
    const char* name;
    std::function<void()> body;
    const char* message;
};

// Test names and failure messages show the row by its name.
void PrintTo(const PubSubMisuseCase& row, std::ostream* out) { *out << row.name; }

class PubSubMisuse : public testing::TestWithParam<PubSubMisuseCase> {};

// The crash flag alone would also accept a crash for some other reason. Searching for the whole
// head ties it to the thread "Test" and to the expected kind of check.
TEST_P(PubSubMisuse, EndsInCrashReport) {
    EvloopRun run = evloop_run(GetParam().body);
    EXPECT_TRUE(run.crashed);
    EXPECT_NE(run.log.find(evloop_crash_head("Test", GetParam().message)), std::string::npos) << run.log;
}

// At namespace scope so that the captureless callbacks below can reach it; each row that uses it
// allocates its own hub first.
OpalPubSub* same_hub;

const PubSubMisuseCase kPubSubMisuseCases[] = {
    {"UnsubscribeTwice",
        [] {
            OpalPubSub* hub = opal_pubsub_alloc();
            OpalPubSubSubscription* sub = opal_pubsub_subscribe(hub, trace_delivery, text("A"));
            opal_pubsub_unsubscribe(hub, sub);
            opal_pubsub_unsubscribe(hub, sub);
        },
        "opal_check failed"},
    {"UnsubscribeFromOtherHub",
        [] {
            OpalPubSubSubscription* sub = opal_pubsub_subscribe(opal_pubsub_alloc(), trace_delivery, text("A"));
            opal_pubsub_unsubscribe(opal_pubsub_alloc(), sub);
        },
        "opal_check failed"},
    {"UnsubscribeNullSubscription", [] { opal_pubsub_unsubscribe(opal_pubsub_alloc(), nullptr); },
        "opal_assert failed"},
    {"UnsubscribeNullHub",
        [] {
            OpalPubSubSubscription* sub = opal_pubsub_subscribe(opal_pubsub_alloc(), trace_delivery, text("A"));
            opal_pubsub_unsubscribe(nullptr, sub);
        },
        "opal_assert failed"},
    {"SubscribeNullCallback", [] { opal_pubsub_subscribe(opal_pubsub_alloc(), nullptr, nullptr); },
        "opal_check failed"},
    {"SubscribeNullHub", [] { opal_pubsub_subscribe(nullptr, trace_delivery, nullptr); }, "opal_check failed"},
    {"PublishNullHub", [] { opal_pubsub_publish(nullptr, nullptr); }, "opal_check failed"},
    // The hub's lock is held during callbacks and is not recursive: coming
    // back into the same hub is reported instead of hanging the publisher.
    {"UnsubscribeInsideCallbackOfSameHub",
        [] {
            same_hub = opal_pubsub_alloc();
            static OpalPubSubSubscription* self = opal_pubsub_subscribe(
                same_hub, [](const void*, void*) { opal_pubsub_unsubscribe(same_hub, self); }, nullptr);
            opal_pubsub_publish(same_hub, nullptr);
        },
        "opal_check failed"},
    {"PublishInsideCallbackOfSameHub",
        [] {
            same_hub = opal_pubsub_alloc();
            opal_pubsub_subscribe(
                same_hub, [](const void*, void*) { opal_pubsub_publish(same_hub, nullptr); }, nullptr);
            opal_pubsub_publish(same_hub, nullptr);
        },
        "opal_check failed"},
};

INSTANTIATE_TEST_SUITE_P(Rows, PubSubMisuse, testing::ValuesIn(kPubSubMisuseCases),
    [](const testing::TestParamInfo<PubSubMisuseCase>& info) { return std::string(info.param.name); });

} // namespace
