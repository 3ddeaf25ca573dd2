// Event loop timers and the tick in virtual time: deadlines, the order of
// equal deadlines, restarts, the skip rule of late periodic timers and the
// catch-up of a late tick.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "tests/evloop/evloop_harness.h"

namespace {

using Trace = std::vector<std::string>;

struct Scenario {
    OpalEventLoop* loop;
    std::vector<OpalEventLoopTimer*> timers;
};
Scenario s;

void trace_name(void* context) { evloop_trace_at(static_cast<const char*>(context)); }

OpalEventLoopTimer* add_timer(OpalEventLoopTimerType type, OpalEventLoopTimerCallback callback, const char* name) {
    OpalEventLoopTimer* timer = opal_event_loop_timer_alloc(s.loop, callback, type, const_cast<char*>(name));
    s.timers.push_back(timer);
    return timer;
}

void stop_at(uint32_t ticks) {
    OpalEventLoopTimer* stop = opal_event_loop_timer_alloc(
        s.loop, [](void*) { opal_event_loop_stop(s.loop); }, OpalEventLoopTimerTypeOnce, nullptr);
    s.timers.push_back(stop);
    opal_event_loop_timer_start(stop, ticks);
}

// Runs the loop, then frees every timer and the loop.
void run_and_free() {
    opal_event_loop_run(s.loop);
    for (OpalEventLoopTimer* timer : s.timers) opal_event_loop_timer_free(timer);
    s.timers.clear();
    opal_event_loop_free(s.loop);
}

// Blocks the loop's thread for `ticks` from inside a callback, as a slow
// callback would.
void block_loop(uint32_t events, void*) {
    evloop_trace_at("blocked " + std::to_string(events));
    opal_delay_tick(events);
}

TEST(EventLoopTimer, DeadlinesAreMetInOrderAndEqualDeadlinesInStartOrder) {
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        // Started in this order in one pass; deadlines 30, 10, 20, 10, 10.
        struct Row {
            const char* name;
            uint32_t interval;
        };
        const Row rows[] = {{"a30", 30}, {"b10", 10}, {"c20", 20}, {"d10", 10}, {"e10", 10}};
        for (const Row& row : rows) {
            opal_event_loop_timer_start(add_timer(OpalEventLoopTimerTypeOnce, trace_name, row.name), row.interval);
        }
        stop_at(40);
        run_and_free();
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"10 b10", "10 d10", "10 e10", "20 c20", "30 a30"}));
}

TEST(EventLoopTimer, StartingTwiceBeforeTheLoopRunsAppliesOnlyTheSecondInterval) {
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        OpalEventLoopTimer* timer = add_timer(OpalEventLoopTimerTypeOnce, trace_name, "timer");
        opal_event_loop_timer_start(timer, 100);
        opal_event_loop_timer_start(timer, 30);
        EXPECT_EQ(opal_event_loop_timer_get_interval(timer), 0u); // nothing applied yet
        stop_at(200);
        run_and_free();
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"30 timer"}));
}

// A restart right after a start, before the loop applied it, keeps the new
// period instead of falling back to the period of no start at all.
TEST(EventLoopTimer, RestartOfAPendingStartKeepsItsInterval) {
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        OpalEventLoopTimer* timer = add_timer(OpalEventLoopTimerTypeOnce, trace_name, "timer");
        opal_event_loop_timer_start(timer, 50);
        opal_event_loop_timer_restart(timer);
        stop_at(100);
        run_and_free();
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"50 timer"}));
}

TEST(EventLoopTimer, RestartMovesTheDeadlineToNowPlusInterval) {
    static OpalEventLoopTimer* watchdog;
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        watchdog = add_timer(OpalEventLoopTimerTypeOnce, trace_name, "watchdog");
        opal_event_loop_timer_start(watchdog, 100);
        OpalEventLoopTimer* kick = add_timer(
            OpalEventLoopTimerTypeOnce,
            [](void*) {
                evloop_trace_at(
                    "kick, remaining " + std::to_string(opal_event_loop_timer_get_remaining_time(watchdog)));
                opal_event_loop_timer_restart(watchdog);
            },
            "kick");
        opal_event_loop_timer_start(kick, 60);
        stop_at(300);
        run_and_free();
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"60 kick, remaining 40", "160 watchdog"}));
}

TEST(EventLoopTimer, RemainingTimeAndIntervalFollowTheCurrentPeriod) {
    static OpalEventLoopTimer* timer;
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        timer = add_timer(OpalEventLoopTimerTypeOnce, trace_name, "timer");
        EXPECT_EQ(opal_event_loop_timer_get_remaining_time(timer), 0u); // never started
        opal_event_loop_timer_start(timer, 25);
        OpalEventLoopTimer* probe = add_timer(
            OpalEventLoopTimerTypePeriodic,
            [](void*) {
                evloop_trace_at("remaining " + std::to_string(opal_event_loop_timer_get_remaining_time(timer)) +
                                " of " + std::to_string(opal_event_loop_timer_get_interval(timer)));
            },
            "probe");
        opal_event_loop_timer_start(probe, 10);
        stop_at(35);
        run_and_free();
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    // An expired one-shot timer reports 0.
    EXPECT_EQ(run.trace, (Trace{"10 remaining 15 of 25", "20 remaining 5 of 25", "25 timer", "30 remaining 0 of 25"}));
}

// A periodic 100-tick timer whose loop was blocked for 350 ticks fires once,
// then 50 ticks later, then on its old grid again.
TEST(EventLoopTimer, LatePeriodicTimerSkipsMissedPeriods) {
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        opal_event_loop_timer_start(add_timer(OpalEventLoopTimerTypePeriodic, trace_name, "periodic"), 100);
        opal_event_loop_set_custom_event_callback(s.loop, block_loop, nullptr);
        opal_event_loop_set_custom_event(s.loop, 350);
        stop_at(550);
        run_and_free();
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"0 blocked 350", "350 periodic", "400 periodic", "500 periodic"}));
}

// A tick of 100 ticks whose loop was blocked for 350 ticks is made up: three
// calls in quick succession, then on its grid again.
TEST(EventLoopTimer, LateTickIsMadeUpOneCallPerPass) {
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        opal_event_loop_tick_set(s.loop, 100, trace_name, const_cast<char*>("tick"));
        opal_event_loop_set_custom_event_callback(s.loop, block_loop, nullptr);
        opal_event_loop_set_custom_event(s.loop, 350);
        stop_at(450);
        run_and_free();
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"0 blocked 350", "350 tick", "350 tick", "350 tick", "400 tick"}));
}

TEST(EventLoopTimer, TickCanBeTurnedOff) {
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        opal_event_loop_tick_set(s.loop, 10, trace_name, const_cast<char*>("tick"));
        OpalEventLoopTimer* off = add_timer(
            OpalEventLoopTimerTypeOnce,
            [](void*) {
                evloop_trace_at("off");
                opal_event_loop_tick_set(s.loop, 0, nullptr, nullptr);
            },
            "off");
        opal_event_loop_timer_start(off, 25);
        stop_at(60);
        run_and_free();
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"10 tick", "20 tick", "25 off"}));
}

// A periodic timer may free itself from its own callback: the free is applied
// on the next pass, and the timer never fires again.
TEST(EventLoopTimer, PeriodicTimerFreedInsideItsCallbackStops) {
    static int calls;
    static OpalEventLoopTimer* periodic;
    EvloopRun run = evloop_run([] {
        s.loop = opal_event_loop_alloc();
        periodic = opal_event_loop_timer_alloc(
            s.loop,
            [](void*) {
                evloop_trace_at("periodic");
                if (++calls == 2) opal_event_loop_timer_free(periodic);
            },
            OpalEventLoopTimerTypePeriodic, nullptr);
        opal_event_loop_timer_start(periodic, 10);
        stop_at(50);
        run_and_free(); // the loop's free would crash if the periodic timer were still active
    });

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{"10 periodic", "20 periodic"}));
}

// The tick counter wraps after 2^32 ms; deadlines and the tick are computed
// with unsigned differences and must not notice.
TEST(EventLoopTimer, DeadlinesSurviveWrapAroundOfTheTickCounter) {
    constexpr uint32_t kStart = 0xFFFFFFFFu - 149; // 150 ticks before the wrap
    EvloopRun run = evloop_run(
        [] {
            opal_delay_tick(kStart - opal_get_tick());
            s.loop = opal_event_loop_alloc();
            opal_event_loop_timer_start(add_timer(OpalEventLoopTimerTypePeriodic, trace_name, "periodic"), 100);
            opal_event_loop_timer_start(add_timer(OpalEventLoopTimerTypeOnce, trace_name, "once"), 170);
            opal_event_loop_tick_set(s.loop, 80, trace_name, const_cast<char*>("tick"));
            stop_at(260);
            run_and_free();
        },
        uint64_t{1} << 33);

    ASSERT_TRUE(run.body_returned) << run.log;
    EXPECT_EQ(run.trace, (Trace{
                             "4294967226 tick",
                             "4294967246 periodic",
                             "10 tick",
                             "20 once",
                             "50 periodic",
                             "90 tick",
                         }));
}

} // namespace
