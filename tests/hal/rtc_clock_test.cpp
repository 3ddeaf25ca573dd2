// Real-time clock: first start, set and get with milliseconds, the
// sub-second shift arithmetic, and the clock across a virtual power cycle.

#include <gtest/gtest.h>

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_rtc.h"
#include "opal_hal/regs/tamp.h"
#include "sim/models/mcu/sim_rtc.h"
#include "tests/hal/hal_fixture.h"

namespace {

DateTimeMs make(
    uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second, uint16_t millis) {
    DateTimeMs value{};
    value.dt.date = utz_date_init(year, month, day);
    value.dt.time = {hour, minute, second};
    value.millis = millis;
    return value;
}

std::string text(const DateTimeMs& v) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%04u-%02u-%02u %02u:%02u:%02u.%03u wd%u", v.dt.date.year, v.dt.date.month,
        v.dt.date.dayofmonth, v.dt.time.hour, v.dt.time.minute, v.dt.time.second, v.millis, v.dt.date.dayofweek);
    return buffer;
}

TEST(RtcClock, FirstStartSetsTheFirstDayOf2026AndTheMarker) {
    DateTimeMs now{};
    uint64_t timestamp = 0;
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        opal_hal_rtc_init();
        now = opal_hal_rtc_get_datetime();
        timestamp = opal_hal_rtc_get_timestamp();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(text(now), "2026-01-01 00:00:00.003 wd4"); // a Thursday; the shift of .000 is 1/256 s
    EXPECT_EQ(timestamp, 1767225600u);
    EXPECT_EQ(sim_tamp_backup_register(0), 0x10F1u);
    EXPECT_NE(run.log.find("[OpalHalRtc] \x1b[0mInit OK"), std::string::npos) << run.log;
}

// Setting writes SUBFS = PREDIV_S - 256 * millis / 1000 with ADD1S; the
// reading right after sees the sub-seconds above PREDIV_S, steps back one
// second and gives the requested milliseconds (to the 1/256 s step).
struct SetCase {
    DateTimeMs set;
    const char* read;
};

class RtcSetGet : public testing::TestWithParam<SetCase> {};

TEST_P(RtcSetGet, ReadsBackWhatWasSet) {
    const SetCase c = GetParam();
    DateTimeMs now{};
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        opal_hal_rtc_init();
        opal_hal_rtc_set_datetime(&c.set);
        now = opal_hal_rtc_get_datetime();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(text(now), c.read);
}

INSTANTIATE_TEST_SUITE_P(Times, RtcSetGet,
    testing::Values(SetCase{make(2026, 3, 14, 12, 0, 0, 500), "2026-03-14 12:00:00.503 wd6"}, // SUBFS 127
        SetCase{make(2031, 12, 31, 23, 59, 59, 958), "2031-12-31 23:59:59.960 wd3"},          // SSR 265 -> 9
        SetCase{make(2028, 2, 29, 6, 30, 15, 0), "2028-02-29 06:30:15.003 wd2"},
        SetCase{make(2099, 1, 1, 0, 0, 0, 999), "2099-01-01 00:00:01.000 wd4"}));

TEST(RtcClock, ClockRunsInVirtualTime) {
    DateTimeMs later{};
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        opal_hal_rtc_init();
        const DateTimeMs start = make(2026, 6, 30, 23, 59, 58, 250);
        opal_hal_rtc_set_datetime(&start);
        opal_delay_ms(2500);
        later = opal_hal_rtc_get_datetime();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(text(later).substr(0, 22), "2026-07-01 00:00:00.75"); // 2.501 s later, a Wednesday
}

// The backup domain survives a power cycle: the clock keeps its time and
// the marker, so the start-up does not set it again.
TEST(RtcClock, KeepsItsTimeAcrossAVirtualReset) {
    SimMcuConfig config;
    config.backup_path = hal_scratch_dir() + "/backup.txt";
    std::remove(config.backup_path.c_str());
    DateTimeMs after{};
    const DeviceRun run = hal_run(config, [&] {
        hal_bring_up_early();
        opal_hal_rtc_init();
        const DateTimeMs set = make(2030, 5, 6, 7, 8, 9, 250);
        opal_hal_rtc_set_datetime(&set);
        opal_delay_ms(1500);
        sim_mcu_save();
        sim_mcu_init(config); // power off and on: only the files remain
        hal_bring_up_early();
        opal_hal_rtc_init();
        after = opal_hal_rtc_get_datetime();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // The start-up's initialisation mode restarts the second it stopped in.
    EXPECT_EQ(text(after).substr(0, 19), "2030-05-06 07:08:10");
}

TEST(RtcClock, SynchronisationTimeoutStopsTheSystem) {
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        opal_hal_rtc_init();
        sim_rtc_inject_rsf_stuck(true);
        opal_hal_rtc_get_datetime();
    });
    ASSERT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "RTC sync timeout: RS flag not set in time");
}

TEST(RtcClock, ReadingFromAnInterruptIsAFailedCheck) {
    DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        opal_hal_rtc_init();
        run_in_interrupt([] { opal_hal_rtc_get_datetime(); });
    });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

TEST(RtcClock, MillisecondsAbove999AreAFailedCheck) {
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        opal_hal_rtc_init();
        const DateTimeMs bad = make(2026, 1, 1, 0, 0, 0, 1000);
        opal_hal_rtc_set_datetime(&bad);
    });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

TEST(RtcClock, NullRecordIsAFailedCheck) {
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        opal_hal_rtc_set_datetime(nullptr);
    });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

} // namespace
