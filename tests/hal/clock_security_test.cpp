// Clock-security events: a failing 32 kHz crystal (TAMP vector) and a failing
// 16 MHz crystal (NMI) either reset the device or, when the crystal still
// runs, re-arm the watch.

#include <gtest/gtest.h>

#include "opal_hal/opal_hal_interrupt.h"
#include "opal_hal/regs/rcc.h"
#include "sim/models/mcu/sim_rcc.h"
#include "tests/hal/hal_fixture.h"

// Makes the two clock failures happen inside a simulated device and judges the firmware's answer
// from outside. Each test passes hal_run a lambda that sets the hardware state, triggers or calls
// the handler and then notes that it went on; variables captured by reference carry the findings
// out. A reset therefore shows as went_on still false while run.crashed is false too, and the log
// text names the branch taken.
extern "C" void NMI_Handler(void);

namespace {

TEST(ClockSecurity, LseFailureWithTheCrystalStoppedResetsTheDevice) {
    bool went_on = false;
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        RCC->BDCR |= RCC_BDCR_LSECSSON;
        opal_hal_interrupt_init();
        sim_rcc_inject_lse_failure(false);
        (void)uint32_t(RCC->BDCR); // the interrupt is taken here
        went_on = true;
    });
    EXPECT_FALSE(run.crashed) << run.log;
    EXPECT_FALSE(went_on);
    EXPECT_NE(run.log.find("LSE CSS fired: resetting system"), std::string::npos) << run.log;
}

TEST(ClockSecurity, LseFailureWithTheCrystalRunningRearmsTheWatch) {
    uint32_t bdcr = 0;
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        RCC->BDCR |= RCC_BDCR_LSECSSON;
        opal_hal_interrupt_init();
        sim_rcc_inject_lse_failure(true);
        bdcr = RCC->BDCR;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_NE(run.log.find("LSE CSS fired: but LSE is alive"), std::string::npos) << run.log;
    // The bit was set before the failure as well, so the log line above is what shows that the
    // handler ran.
    EXPECT_TRUE(bdcr & RCC_BDCR_LSECSSON);
}

TEST(ClockSecurity, HseFailureResetsTheDevice) {
    bool went_on = false;
    uint32_t flags = 1;
    const DeviceRun run = hal_run([&] {
        // Raised before the handler is called, because NMI_Handler is entered directly here and
        // has only this flag to tell it the cause.
        hal_bring_up_early();
        *RCC->CIFR.raw() = RCC_CIFR_HSECSSF; // the clock controller raises it
        run_in_interrupt([&] {
            flags = RCC->CIFR;
            NMI_Handler();
        });
        went_on = true;
    });
    EXPECT_FALSE(run.crashed) << run.log;
    EXPECT_FALSE(went_on);
    EXPECT_EQ(flags, RCC_CIFR_HSECSSF);
    EXPECT_NE(run.log.find("HSE CSS fired: resetting system"), std::string::npos) << run.log;
}

TEST(ClockSecurity, OtherNmiReturns) {
    bool went_on = false;
    const DeviceRun run = hal_run([&] {
        // With no flag raised beforehand the handler finds no crystal failure and must return, so
        // the line after it is reached.
        run_in_interrupt([] { NMI_Handler(); });
        went_on = true;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_TRUE(went_on);
}

} // namespace
