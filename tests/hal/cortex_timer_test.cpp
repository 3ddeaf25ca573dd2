// Microsecond delays and time-outs on the cycle counter, in virtual time.

#include <gtest/gtest.h>

#include "opal_hal/opal_hal_clock.h"
#include "opal_hal/opal_hal_cortex.h"
#include "opal_hal/regs/core_cm33.h"
#include "sim/core/sim_cpu.h"
#include "tests/hal/hal_fixture.h"

namespace {

// A busy-wait of `us` spends that virtual time, give or take the last poll.
TEST(CortexDelay, SpendsTheRequestedVirtualTime) {
    struct Case {
        uint32_t clock_hz;
        uint32_t us;
    };
    for (const Case c : {Case{160000000, 1}, Case{160000000, 250}, Case{160000000, 20000}}) {
        uint64_t spent = 0;
        const DeviceRun run = hal_run([&] {
            opal_hal_cortex_init_early();
            SystemCoreClock = c.clock_hz;
            const uint64_t start = sim_clock_now_ns();
            opal_hal_cortex_delay_us(c.us);
            spent = sim_clock_now_ns() - start;
        });
        ASSERT_FALSE(run.crashed) << run.log;
        EXPECT_GE(spent, uint64_t(c.us) * 1000) << c.us;
        EXPECT_LT(spent, uint64_t(c.us) * 1000 + 2000) << c.us;
    }
}

TEST(CortexTimer, ExpiresAfterItsLengthAndNotBefore) {
    bool zero = false, early = true, late = false;
    const DeviceRun run = hal_run([&] {
        opal_hal_cortex_init_early();
        SystemCoreClock = 160000000;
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
TEST(CortexTimer, RequestBeyondTheCounterRangeStopsTheSystem) {
    struct Case {
        uint32_t us;
        bool crashes;
    };
    for (const Case c : {Case{30000000, true}, Case{26843545, true}, Case{26843544, false}}) {
        const DeviceRun run = hal_run([&] {
            SystemCoreClock = 160000000;
            opal_hal_cortex_timer_get(c.us);
        });
        EXPECT_EQ(run.crashed, c.crashes) << c.us;
        if (c.crashes) {
            EXPECT_EQ(run.crash_message, "opal_check failed");
        }
    }
}

TEST(CortexTimer, ExpiryIsSafeAcrossTheCounterWrap) {
    bool early = true, late = false;
    const DeviceRun run = hal_run([&] {
        opal_hal_cortex_init_early();
        SystemCoreClock = 160000000;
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

}  // namespace
