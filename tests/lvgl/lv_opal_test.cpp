// The graphics library's OS layer on the virtual device: the thread sync's
// one-shot signal, the general lock between threads, the render thread, and
// misuse that must stop the device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deps/lvgl/src/lv_internal.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/memmgr.h"
#include "lib/opal/core/thread.h"
#include "tests/core/crash_expect.h"
#include "tests/core/device_fixture.h"

namespace {

// Exercises the library's thread sync, general lock, render thread, heap use and misuse checks on
// the virtual device. Bodies given to run_firmware leave what they saw in variables of the test,
// which are checked once the run has ended. Worker threads get a pointer to a local of the test or
// of the body, and are joined before that local goes away. Waiting times are measured in kernel
// ticks.
struct Timed {
    lv_result_t result;
    uint32_t ticks;
    bool operator==(const Timed&) const = default;
};

// Lets the test framework print a readable result and tick count when a comparison of two waits
// fails.
std::ostream& operator<<(std::ostream& out, const Timed& t) {
    return out << "{" << int(t.result) << ", " << t.ticks << "t}";
}

Timed timed_wait(lv_thread_sync_t* s) {
    uint32_t t0 = opal_get_tick();
    lv_result_t r = lv_thread_sync_wait(s);
    // The unsigned subtraction stays right even if the tick counter wraps around during the wait.
    return {r, opal_get_tick() - t0};
}

// Signals the sync given as context after 5 ms.
int32_t signal_later(void* ctx) {
    opal_delay_ms(5);
    lv_thread_sync_signal(static_cast<lv_thread_sync_t*>(ctx));
    return 0;
}

TEST(LvOpalThreadSync, SignalsBeforeTheWaitCountAsOneAndLaterWaitsBlock) {
    std::vector<Timed> waits;
    DeviceRun run = run_firmware([&] {
        lv_thread_sync_t s;
        lv_thread_sync_init(&s);
        lv_thread_sync_signal(&s);
        lv_thread_sync_signal(&s);
        waits.push_back(timed_wait(&s)); // pending: returns at once
        OpalThread* t = opal_thread_alloc_ex("Signaller", 2048, signal_later, &s);
        opal_thread_start(t);
        // The first wait has used up both earlier signals. If they were counted separately, this
        // wait would return at once with 0 ticks instead of 5 or 6.
        waits.push_back(timed_wait(&s)); // blocks until the signal 5 ms later
        // The thread must have finished before it is freed, and before the sync it signals is
        // deleted.
        opal_thread_join(t);
        opal_thread_free(t);
        lv_thread_sync_delete(&s);
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0], (Timed{LV_RESULT_OK, 0}));
    // The delay of at least 5 ms may end on the 6th tick.
    EXPECT_EQ(waits[1].result, LV_RESULT_OK);
    EXPECT_GE(waits[1].ticks, 5u);
    EXPECT_LE(waits[1].ticks, 6u);
}

struct LockTrace {
    std::vector<std::string> events;
};

int32_t take_lock(void* ctx) {
    auto* trace = static_cast<LockTrace*>(ctx);
    trace->events.push_back("B waits");
    lv_lock();
    trace->events.push_back("B has the lock at " + std::to_string(opal_get_tick()));
    lv_unlock();
    return 0;
}

TEST(LvOpalLock, SecondThreadWaitsUntilTheFirstReleases) {
    LockTrace trace;
    DeviceRun run = run_firmware([&] {
        lv_init();
        lv_lock();
        OpalThread* b = opal_thread_alloc_ex("B", 2048, take_lock, &trace);
        opal_thread_set_priority(b, OpalThreadPriorityHigh);
        uint32_t t0 = opal_get_tick();
        opal_thread_start(b); // runs at once (higher priority) and blocks on the lock
        // Sleeping while holding the lock gives B every chance to run. If the lock did not hold it
        // back, B's second event would come before A's release.
        opal_delay_ms(3);
        // Recorded before the unlock: B has the higher priority and can run as soon as the lock is
        // free, so an event pushed afterwards could land behind B's.
        trace.events.push_back("A releases at " + std::to_string(opal_get_tick() - t0));
        lv_unlock();
        opal_thread_join(b);
        opal_thread_free(b);
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
    ASSERT_EQ(trace.events.size(), 3u);
    EXPECT_EQ(trace.events[0], "B waits");
    // The event texts end in tick values that vary, so only their start is compared: rfind with
    // position 0 returns 0 just when the string begins with the given text.
    EXPECT_EQ(trace.events[1].rfind("A releases at ", 0), 0u); // only after A let go
    EXPECT_EQ(trace.events[2].rfind("B has the lock", 0), 0u);
}

// There is nothing to send, because the picture is already in the test's own buffer. Without the
// ready call the library would keep waiting for this flush to end.
void flush_ready(lv_display_t* d, const lv_area_t*, uint8_t*) { lv_display_flush_ready(d); }

TEST(LvOpalRenderer, DrawsInTheSwdrawThread) {
    std::string name;
    bool threaded = false;
    std::vector<uint8_t> frame(8 * 4);
    DeviceRun run = run_firmware([&] {
        lv_init();
        lv_tick_set_cb(opal_get_tick);
        threaded = lv_global.draw_thread_running;
        name = opal_thread_get_name(opal_thread_get_id(lv_global.draw_thread.opal_thread));
        lv_display_t* d = lv_display_create(8, 4);
        lv_display_set_color_format(d, LV_COLOR_FORMAT_L8);
        lv_display_set_flush_cb(d, flush_ready);
        lv_display_set_buffers(d, frame.data(), nullptr, uint32_t(frame.size()), LV_DISPLAY_RENDER_MODE_DIRECT);
        lv_obj_t* o = lv_obj_create(lv_display_get_screen_active(d));
        lv_obj_set_size(o, 2, 2);
        lv_obj_set_style_bg_opa(o, LV_OPA_COVER, LV_PART_MAIN);
        lv_obj_set_style_bg_color(o, lv_color_hex(0x777777), LV_PART_MAIN);
        // Lets a full refresh period pass on the clock set by lv_tick_set_cb, so that the
        // display's refresh timer is due when the handler runs.
        opal_delay_ms(LV_DEF_REFR_PERIOD);
        lv_timer_handler(); // takes the lock, refreshes through the render thread
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
    EXPECT_TRUE(threaded);
    EXPECT_EQ(name, "swdraw");
    EXPECT_EQ(frame[0], 0x77);
    // One byte per pixel and 8 per row, so this is column 1 of row 1, the far corner of the 2 x 2
    // object. Index 2 is the first pixel to its right.
    EXPECT_EQ(frame[8 + 1], 0x77);
    EXPECT_EQ(frame[2], 0x00);
}

TEST(LvOpalMemory, TheLibraryAllocatesFromTheFirmwareHeapAndGivesItBack) {
    size_t before = 0, built = 0, after = 0;
    std::vector<uint8_t> frame(16 * 8);
    DeviceRun run = run_firmware([&] {
        lv_init();
        lv_display_t* d = lv_display_create(16, 8);
        lv_display_set_color_format(d, LV_COLOR_FORMAT_L8);
        lv_display_set_flush_cb(d, flush_ready);
        lv_display_set_buffers(d, frame.data(), nullptr, uint32_t(frame.size()), LV_DISPLAY_RENDER_MODE_DIRECT);
        lv_obj_t* scr = lv_display_get_screen_active(d);
        lv_refr_now(d);
        // Read after a first refresh, so that memory the library takes once for drawing is already
        // counted and does not look like a leak at the end.
        before = xPortGetFreeHeapSize();
        for (int i = 0; i < 10; i++) {
            lv_obj_t* row = lv_obj_create(scr);
            lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
            lv_obj_set_size(row, lv_pct(100), LV_SIZE_CONTENT);
            lv_label_set_text_fmt(lv_label_create(row), "(%d%%)", i);
        }
        lv_refr_now(d);
        built = xPortGetFreeHeapSize();
        lv_obj_clean(scr);
        lv_refr_now(d);
        after = xPortGetFreeHeapSize();
    });
    EXPECT_FALSE(run.crashed) << run.crash_message;
    // Shows that the rows really came out of this heap. Without it the equality below would also
    // hold for an allocator that uses other memory.
    EXPECT_LT(built, before);
    // Exact equality: a single block kept after the clean makes the test fail.
    EXPECT_EQ(after, before);
}

TEST(LvOpalMisuse, DeletingAThreadOrPassingNullStopsTheDevice) {
    EXPECT_CRASH(
        {
            lv_thread_t t{};
            lv_thread_delete(&t);
        },
        "OpalOsal: Cannot delete threads");
    EXPECT_CRASH(lv_mutex_lock(nullptr), "opal_check failed");
    EXPECT_CRASH(lv_thread_sync_signal(nullptr), "opal_check failed");
    EXPECT_CRASH(lv_thread_init(
                     nullptr, "x", LV_THREAD_PRIO_MID, [](void*) {}, 1024, nullptr),
        "opal_check failed");
}

} // namespace
