// Timers and the timer handler: periods, repeat counts, pausing, timers that
// change the timer list from their own callback.
#include <gtest/gtest.h>

#include <vector>

#include "tests/lvgl/support/lvgl_test_frame.h"

using namespace lvgl_test;

namespace {

// Global because timer callbacks are plain functions. It outlives each test, so SetUp empties it.
std::vector<int> runs;

// The user data pointer is not an address but a small number cast to a pointer, used as a tag. A
// timer created with nullptr records 0.
void record(lv_timer_t* t) { runs.push_back(int(reinterpret_cast<intptr_t>(lv_timer_get_user_data(t)))); }

class Timers : public ::testing::Test {
protected:
    Library lib;
    void SetUp() override { runs.clear(); }
};

TEST_F(Timers, RunOncePerPeriodInCreationOrder) {
    lv_timer_create(record, 10, reinterpret_cast<void*>(1));
    lv_timer_create(record, 25, reinterpret_cast<void*>(2));
    // The handler returns the milliseconds until the next timer is due. At 0 that is 10. At 10 the
    // first timer has just run and is due at 20, the second at 25, so it is 10 again.
    EXPECT_EQ(lv_timer_handler(), 10u);
    Library::advance(10);
    EXPECT_EQ(lv_timer_handler(), 10u);
    Library::advance(15); // 25: both due, in creation order
    lv_timer_handler();
    Library::advance(5); // 30: the first ran at 25, not due before 35
    lv_timer_handler();
    EXPECT_EQ(runs, (std::vector<int>{1, 1, 2}));
}

TEST_F(Timers, PeriodZeroRunsOncePerHandlerPass) {
    lv_timer_create(record, 0, reinterpret_cast<void*>(7));
    lv_timer_handler();
    lv_timer_handler();
    EXPECT_EQ(runs, (std::vector<int>{7, 7}));
}

// Both timers run in the first pass, giving 1 and 2. The second pass gives the last 1, and the
// other two add nothing. With auto delete off, the finished timer is paused instead of freed, so
// its handle can still be queried; deleted_at_end must not be used after its run.
TEST_F(Timers, RepeatCountEndsTheTimer) {
    lv_timer_t* paused_at_end = lv_timer_create(record, 1, reinterpret_cast<void*>(1));
    lv_timer_set_repeat_count(paused_at_end, 2);
    lv_timer_set_auto_delete(paused_at_end, false);
    lv_timer_t* deleted_at_end = lv_timer_create(record, 1, reinterpret_cast<void*>(2));
    lv_timer_set_repeat_count(deleted_at_end, 1);
    for (int i = 0; i < 4; i++) {
        Library::advance(1);
        lv_timer_handler();
    }
    EXPECT_EQ(runs, (std::vector<int>{1, 2, 1}));
    EXPECT_TRUE(lv_timer_get_paused(paused_at_end));
}

TEST_F(Timers, PausedTimersWaitAndNeverIsNeverDue) {
    lv_timer_t* t = lv_timer_create(record, 5, nullptr);
    lv_timer_pause(t);
    Library::advance(100);
    EXPECT_EQ(lv_timer_handler(), LV_NO_TIMER_READY);
    EXPECT_TRUE(runs.empty());
    lv_timer_resume(t);
    // Set before the next handler pass, since more than the old 5 ms have gone by and the timer
    // would run at once.
    lv_timer_set_period(t, UINT32_MAX);
    Library::advance(1000);
    lv_timer_handler();
    EXPECT_TRUE(runs.empty());
    // Marking the timer ready makes it run in the next pass whatever its period is.
    lv_timer_ready(t);
    lv_timer_handler();
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(Timers, CallbackMayDeleteItselfOrCreateAnother) {
    lv_timer_create(
        [](lv_timer_t* t) {
            runs.push_back(1);
            lv_timer_create(record, 0, reinterpret_cast<void*>(3));
            // Deleting comes last, as t must not be used afterwards.
            lv_timer_delete(t);
        },
        0, nullptr);
    lv_timer_create(record, 0, reinterpret_cast<void*>(2));
    lv_timer_handler();
    // The first deleted itself; the second still ran; the new one ran once.
    EXPECT_EQ(runs, (std::vector<int>{1, 2, 3}));
    runs.clear();
    lv_timer_handler();
    EXPECT_EQ(runs, (std::vector<int>{2, 3}));
}

// The periodic handler remembers the delay found by its last real pass and returns early until it
// has gone by: at 9 ms nothing runs, at 10 ms the timer does.
TEST_F(Timers, PeriodicHandlerRunsOnlyWhenDue) {
    lv_timer_create(record, 10, nullptr);
    lv_timer_periodic_handler(); // nothing due; next look in 10 ms
    Library::advance(9);
    lv_timer_periodic_handler();
    EXPECT_TRUE(runs.empty());
    Library::advance(1);
    lv_timer_periodic_handler();
    EXPECT_EQ(runs.size(), 1u);
}

} // namespace
