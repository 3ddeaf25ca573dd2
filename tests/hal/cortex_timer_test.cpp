// Microsecond delays and time-outs on the cycle counter, in virtual time.

#include <gtest/gtest.h>

#include "opal_hal/opal_hal_clock.h"
#include "opal_hal/opal_hal_cortex.h"
#include "opal_hal/regs/core_cm33.h"
#include "sim/core/sim_cpu.h"
#include "tests/hal/hal_fixture.h"

namespace {

// A busy-wait of `us` spends that virtual time, give or take the last poll.
class CortexDelay : public testing::TestWithParam<uint32_t> {};

TEST_P(CortexDelay, SpendsTheRequestedVirtualTime) {
    const uint32_t us = GetParam();
    uint64_t spent = 0;
    const DeviceRun run = hal_run([&] {
        const uint64_t start = sim_clock_now_ns();
        opal_hal_cortex_delay_us(us);
        spent = sim_clock_now_ns() - start;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // Within one cycle of the 4 MHz reset clock (250 ns) below, as on the
    // device, and the last poll above.
    EXPECT_GE(spent + 250, uint64_t(us) * 1000);
    EXPECT_LT(spent, uint64_t(us) * 1000 + 2000);
}

INSTANTIATE_TEST_SUITE_P(Microseconds, CortexDelay, testing::Values(1u, 250u, 20000u));

TEST(CortexTimer, ExpiresAfterItsLengthAndNotBefore) {
    bool zero = false, early = true, late = false;
    const DeviceRun run = hal_run([&] {
        opal_hal_cortex_init_early();
        zero = opal_hal_cortex_timer_is_expired(opal_hal_cortex_timer_get(0));
        const OpalHalCortexTimer timer = opal_hal_cortex_timer_get(1000);
        opal_hal_cortex_delay_us(990);
        early = opal_hal_cortex_timer_is_expired(timer);
        opal_hal_cortex_delay_us(20);
        late = opal_hal_cortex_timer_is_expired(timer);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_TRUE(zero);
    EXPECT_FALSE(early);
    EXPECT_TRUE(late);
}

// 0xFFFFFFFF / 160 cycles is about 26.8 s: 30 s does not fit the counter.
class CortexTimerRange : public testing::TestWithParam<std::pair<uint32_t, bool>> {};

TEST_P(CortexTimerRange, RequestBeyondTheCounterStopsTheSystem) {
    const auto [us, crashes] = GetParam();
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        opal_hal_clock_init(); // 160 MHz
        opal_hal_cortex_timer_get(us);
    });
    EXPECT_EQ(run.crashed, crashes);
    if (crashes) {
        EXPECT_EQ(run.crash_message, "opal_check failed");
    }
}

// (microseconds, crashes): 0xFFFFFFFF / 160 = 26843545.
INSTANTIATE_TEST_SUITE_P(Lengths, CortexTimerRange,
    testing::Values(std::pair{30000000u, true}, std::pair{26843545u, true}, std::pair{26843544u, false}));

TEST(CortexTimer, ExpiryIsSafeAcrossTheCounterWrap) {
    bool early = true, late = false;
    const DeviceRun run = hal_run([&] {
        opal_hal_cortex_init_early();
        // The counter reads near 0 here, so the starts lie before the wrap.
        OpalHalCortexTimer timer{0, 1000};
        timer.start = DWT->CYCCNT - 500;
        early = opal_hal_cortex_timer_is_expired(timer);
        timer.start = DWT->CYCCNT - 1000;
        late = opal_hal_cortex_timer_is_expired(timer);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_FALSE(early);
    EXPECT_TRUE(late);
}

} // namespace
