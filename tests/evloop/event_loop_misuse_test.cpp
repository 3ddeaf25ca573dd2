// Misuse of event loops and their timers ends in the crash report with the
// message and the thread that misused them.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/message_queue.h"
#include "tests/evloop/evloop_harness.h"
#include "core/thread.h"
#include "core/timer.h"

namespace {

// Callbacks that do nothing but are not null, so a row that passes them crashes for its own misuse
// and not for a missing callback.
void ignore_object(OpalEventLoopObject*, void*) {}
void ignore_timer(void*) {}

// Unsubscribing takes the generic object pointer, while subscribing takes the queue's own type.
OpalEventLoopObject* as_object(OpalMessageQueue* queue) { return reinterpret_cast<OpalEventLoopObject*>(queue); }

// Shared by the rows: what the "Test" thread leaves for a second thread.
struct Shared {
    OpalEventLoop* loop;
    OpalMessageQueue* queue;
    OpalEventLoopTimer* timer;
};
// Filled by from_other_thread before the second thread starts. The rows' lambdas capture nothing
// and read it from here.
Shared shared;

// Runs `foreign` in a second thread "Other" while "Test" owns a loop with a
// subscribed queue and an allocated timer.
void from_other_thread(std::function<void()> foreign) {
    // Static because the thread's lambda captures nothing, and it must outlive this call's
    // parameter. It is assigned separately, as an initialiser would run only for the first caller.
    static std::function<void()> body;
    body = std::move(foreign);
    shared.loop = opal_event_loop_alloc();
    shared.queue = opal_message_queue_alloc(2, 4);
    opal_event_loop_subscribe_message_queue(shared.loop, shared.queue, OpalEventLoopEventIn, ignore_object, nullptr);
    shared.timer = opal_event_loop_timer_alloc(shared.loop, ignore_timer, OpalEventLoopTimerTypeOnce, nullptr);
    // Started last, when the loop, queue and timer are all in place for the foreign call.
    evloop_thread_start("Other", OpalThreadPriorityHigh, [] { body(); });
    // Keeps "Test" from returning before "Other" has made its call. If that call were accepted,
    // the delay would run out, the body would return and the row would fail.
    opal_delay_tick(10);
}

struct MisuseCase {
    const char* name;
    std::function<void()> body;
    // "Test" for misuse in the body itself, "Other" for calls made through from_other_thread,
    // "TimersSrv" for a kernel timer callback.
    const char* thread; // where the crash is reported
    const char* message;
};

const char* const kCheck = "opal_check failed";
const char* const kAssert = "opal_assert failed";
const char* const kFatal = "Fatal Error";

// Test names and failure messages show the row by its name.
void PrintTo(const MisuseCase& row, std::ostream* out) { *out << row.name; }

class EventLoopMisuse : public testing::TestWithParam<MisuseCase> {};

TEST_P(EventLoopMisuse, EndsInCrashReport) {
    const MisuseCase& c = GetParam();
    EvloopRun run = evloop_run(c.body);
    EXPECT_TRUE(run.crashed) << run.log;
    EXPECT_FALSE(run.body_returned);
    // The head is built from both thread and message, so a crash in the wrong thread or from a
    // different kind of check fails the row.
    EXPECT_NE(run.log.find(evloop_crash_head(c.thread, c.message)), std::string::npos) << run.log;
}

// Each row sets things up legally and breaks a single rule, so the crash can be traced to that
// rule. Leftover objects are not cleaned up, because a row that works never returns from its body.
const MisuseCase kMisuseCases[] = {
    {"SubscribeSameObjectTwiceInOneLoop",
        [] {
            OpalEventLoop* loop = opal_event_loop_alloc();
            OpalMessageQueue* queue = opal_message_queue_alloc(2, 4);
            opal_event_loop_subscribe_message_queue(loop, queue, OpalEventLoopEventIn, ignore_object, nullptr);
            // The direction differs from the first subscription, so it is the repeated object that
            // is refused and not a second In subscriber.
            opal_event_loop_subscribe_message_queue(loop, queue, OpalEventLoopEventOut, ignore_object, nullptr);
        },
        "Test", kCheck},
    {"SecondInSubscriberInAnotherLoop",
        [] {
            from_other_thread([] {
                // "Other" subscribes on a loop it owns, so thread ownership is respected. What is
                // refused is a second In subscriber, as the queue already has one in the loop of
                // "Test".
                OpalEventLoop* own = opal_event_loop_alloc();
                opal_event_loop_subscribe_message_queue(
                    own, shared.queue, OpalEventLoopEventIn, ignore_object, nullptr);
            });
        },
        "Other", kCheck},
    {"SubscriptionWithoutDirection",
        [] {
            OpalEventLoop* loop = opal_event_loop_alloc();
            // The edge flag only modifies a direction, and neither In nor Out is given. This is
            // the one row that expects kFatal instead of kCheck.
            opal_event_loop_subscribe_message_queue(
                loop, opal_message_queue_alloc(2, 4), OpalEventLoopEventFlagEdge, ignore_object, nullptr);
        },
        "Test", kFatal},
    {"SubscribeNullCallback",
        [] {
            OpalEventLoop* loop = opal_event_loop_alloc();
            opal_event_loop_subscribe_message_queue(
                loop, opal_message_queue_alloc(2, 4), OpalEventLoopEventIn, nullptr, nullptr);
        },
        "Test", kCheck},
    {"SubscribeFromForeignThread",
        [] {
            from_other_thread([] {
                // A fresh queue is used because shared.queue already has an In subscriber, which
                // would be a second reason to crash.
                opal_event_loop_subscribe_message_queue(
                    shared.loop, opal_message_queue_alloc(2, 4), OpalEventLoopEventIn, ignore_object, nullptr);
            });
        },
        "Other", kCheck},
    {"UnsubscribeFromForeignThread",
        [] { from_other_thread([] { opal_event_loop_unsubscribe(shared.loop, as_object(shared.queue)); }); }, "Other",
        kCheck},
    {"RunFromForeignThread", [] { from_other_thread([] { opal_event_loop_run(shared.loop); }); }, "Other", kCheck},
    {"FreeFromForeignThread", [] { from_other_thread([] { opal_event_loop_free(shared.loop); }); }, "Other", kCheck},
    {"CustomCallbackFromForeignThread",
        [] {
            from_other_thread([] {
                opal_event_loop_set_custom_event_callback(
                    shared.loop, [](uint32_t, void*) {}, nullptr);
            });
        },
        "Other", kCheck},
    {"TimerStartFromForeignThread", [] { from_other_thread([] { opal_event_loop_timer_start(shared.timer, 10); }); },
        "Other", kCheck},
    {"TickFromForeignThread",
        [] { from_other_thread([] { opal_event_loop_tick_set(shared.loop, 10, ignore_timer, nullptr); }); }, "Other",
        kCheck},
    {"UnsubscribeObjectNotWatched",
        [] {
            OpalEventLoop* loop = opal_event_loop_alloc();
            // The owner makes the call on a valid queue; the queue was just never subscribed.
            opal_event_loop_unsubscribe(loop, as_object(opal_message_queue_alloc(2, 4)));
        },
        "Test", kCheck},
    {"NullCustomCallback", [] { opal_event_loop_set_custom_event_callback(opal_event_loop_alloc(), nullptr, nullptr); },
        "Test", kCheck},
    {"FreeWithActiveTimer",
        [] {
            OpalEventLoop* loop = opal_event_loop_alloc();
            // The free follows at once, so the timer's interval of 10 is still running.
            opal_event_loop_timer_start(
                opal_event_loop_timer_alloc(loop, ignore_timer, OpalEventLoopTimerTypeOnce, nullptr), 10);
            opal_event_loop_free(loop);
        },
        "Test", kCheck},
    {"FreeWithSubscriptionLeft",
        [] {
            OpalEventLoop* loop = opal_event_loop_alloc();
            // The loop never runs and no event is served: the subscription alone must stop the
            // free.
            opal_event_loop_subscribe_message_queue(loop, opal_message_queue_alloc(2, 4),
                OpalEventLoopEventOut | OpalEventLoopEventFlagEdge, ignore_object, nullptr);
            opal_event_loop_free(loop);
        },
        "Test", kCheck},
    {"FreeFromInsideOwnCallback",
        [] {
            // Static so that the callback, which captures nothing, can still name the loop.
            static OpalEventLoop* loop = opal_event_loop_alloc();
            opal_event_loop_set_custom_event_callback(
                loop, [](uint32_t, void*) { opal_event_loop_free(loop); }, nullptr);
            // Set before the run, so the event is already pending when the loop starts. The
            // callback then frees the loop on its owner's thread, which must still be refused
            // because opal_event_loop_run has not returned.
            opal_event_loop_set_custom_event(loop, 1);
            opal_event_loop_run(loop);
        },
        "Test", kCheck},
    {"AllocInKernelTimerTask",
        [] {
            // Kernel timer callbacks run in "TimersSrv", which is no runtime thread.
            opal_timer_start(opal_timer_alloc([](void*) { opal_event_loop_alloc(); }, OpalTimerTypeOnce, nullptr), 1);
            // Keeps "Test" waiting while the timer, due after 1 tick, fires in its own task.
            opal_delay_tick(10);
        },
        "TimersSrv", kCheck},
    {"TimerWithNullCallback",
        [] { opal_event_loop_timer_alloc(opal_event_loop_alloc(), nullptr, OpalEventLoopTimerTypeOnce, nullptr); },
        "Test", kCheck},
    {"TimerOfUnknownType",
        [] {
            // The cast passes a value that is neither Once nor Periodic. The callback is valid, so
            // only the type can be at fault.
            opal_event_loop_timer_alloc(
                opal_event_loop_alloc(), ignore_timer, static_cast<OpalEventLoopTimerType>(2), nullptr);
        },
        "Test", kCheck},
    {"PeriodicTimerWithoutPeriod",
        [] {
            // Allocating the periodic timer is legal; the interval of 0 is refused when it is
            // started.
            opal_event_loop_timer_start(opal_event_loop_timer_alloc(opal_event_loop_alloc(), ignore_timer,
                                            OpalEventLoopTimerTypePeriodic, nullptr),
                0);
        },
        "Test", kCheck},
    {"RequestAfterFree",
        [] {
            OpalEventLoopTimer* timer =
                opal_event_loop_timer_alloc(opal_event_loop_alloc(), ignore_timer, OpalEventLoopTimerTypeOnce, nullptr);
            opal_event_loop_timer_free(timer);
            // The loop does not run between the free and this call, so the restart request itself
            // must be refused.
            opal_event_loop_timer_restart(timer);
        },
        "Test", kCheck},
    {"TickWithCallbackAndNoInterval",
        [] { opal_event_loop_tick_set(opal_event_loop_alloc(), 0, ignore_timer, nullptr); }, "Test", kCheck},
};

// GoogleTest builds the test names from the row names, so these must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, EventLoopMisuse, testing::ValuesIn(kMisuseCases),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

} // namespace
