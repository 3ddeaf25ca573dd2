// Peripheral clock gating with its state checks, and the clock tree with the
// kernel-clock queries.

#include <gtest/gtest.h>

#include "opal_hal/opal_hal_bus.h"
#include "opal_hal/opal_hal_clock.h"
#include "opal_hal/opal_hal_cortex.h"
#include "opal_hal/regs/core_cm33.h"
#include "opal_hal/regs/flash.h"
#include "opal_hal/regs/rcc.h"
#include "tests/hal/hal_fixture.h"

namespace {

// Checks the bus table, the clock gating built on it and the clock tree. The table test reads the
// masks directly, while the others run firmware calls in a simulated device, copy register bits to
// locals and compare them after the run. Gating steps follow opal_hal_bus_init_early, which puts
// the APB peripherals into the held state that the later state checks start from. Clock queries
// need the early bring-up and opal_hal_clock_init first. Misuse is expected to end the run with a
// crash message.
TEST(BusTable, MasksFollowTheRegisterLayout) {
    struct Case {
        OpalHalBus bus;
        uint32_t mask;
    };
    // Each mask is the peripheral's bit in its enable and reset registers: I2C1 has 1u << 21, the
    // bit the gating test below reads in APB1ENR1 and APB1RSTR1. An entry with mask 0 has nothing
    // to switch.
    for (const Case c : {Case{OpalHalBusAHB1_GRP1, 0}, Case{OpalHalBusGPDMA1, 1u << 0}, Case{OpalHalBusGPIOA, 1u << 0},
             Case{OpalHalBusGPIOJ, 1u << 9}, Case{OpalHalBusOTG_HS, 0x4000}, Case{OpalHalBusUSBHS, 0x4000},
             Case{OpalHalBusPKA, 0}, Case{OpalHalBusOTFDEC1, 0}, Case{OpalHalBusSDMMC1, 1u << 27},
             Case{OpalHalBusPWR, 1u << 2}, Case{OpalHalBusAPB1_GRP1, 0xFFFFFFFF}, Case{OpalHalBusAPB1_GRP2, 0xFFFFFFFF},
             Case{OpalHalBusAPB2_GRP1, 0}, Case{OpalHalBusAPB3_GRP1, 0xFFFFFFFF}, Case{OpalHalBusI2C1, 1u << 21},
             Case{OpalHalBusUSART6, 1u << 25}, Case{OpalHalBusUCPD1, 1u << 23}, Case{OpalHalBusSAI1, 1u << 21},
             Case{OpalHalBusSYSCFG, 1u << 1}, Case{OpalHalBusRTCAPB, 1u << 21}}) {
        EXPECT_EQ(opal_hal_bus[c.bus], c.mask) << int(c.bus);
    }
    // Pins the enum's numbers, since an entry added or removed in the middle would shift those
    // after it. With 99 as the last value, the misuse case with 100 lies just past the table.
    EXPECT_EQ(int(OpalHalBusRTCAPB), 99);
    EXPECT_EQ(int(OpalHalBusSRAM1), 14);
    EXPECT_EQ(int(OpalHalBusSRAM3), 38);
}

TEST(BusGating, ApbPeripheralMovesBetweenHeldAndRunning) {
    // The start values are the opposite of the expected ones, so each must be written by the run.
    uint32_t enr_on = 0, rstr_on = 1, enr_off = 1, rstr_off = 0;
    const DeviceRun run = hal_run([&] {
        opal_hal_bus_init_early();
        opal_hal_bus_enable(OpalHalBusI2C1);
        enr_on = (RCC->APB1ENR1 >> 21) & 1u;
        rstr_on = (RCC->APB1RSTR1 >> 21) & 1u;
        // A reset is accepted here because I2C1 is running; the SPI1 case below shows it refused
        // on a peripheral that was never enabled.
        opal_hal_bus_reset(OpalHalBusI2C1);
        opal_hal_bus_disable(OpalHalBusI2C1);
        enr_off = (RCC->APB1ENR1 >> 21) & 1u;
        // Disabling does more than stop the clock: the reset bit is set again, which is the held
        // state that the next enable expects.
        rstr_off = (RCC->APB1RSTR1 >> 21) & 1u;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(enr_on, 1u);
    EXPECT_EQ(rstr_on, 0u);
    EXPECT_EQ(enr_off, 0u);
    EXPECT_EQ(rstr_off, 1u);
}

struct GatingMisuse {
    const char* name;
    // A plain function pointer, so the lambdas in the list cannot capture anything.
    void (*steps)();
    bool crashes;
};

class BusGatingChecks : public testing::TestWithParam<GatingMisuse> {};

TEST_P(BusGatingChecks, StateChecksHoldForApbOnly) {
    const GatingMisuse c = GetParam();
    const DeviceRun run = hal_run([&] {
        opal_hal_bus_init_early();
        c.steps();
    });
    EXPECT_EQ(run.crashed, c.crashes) << run.log;
    if (c.crashes) {
        EXPECT_EQ(run.crash_message, "opal_check failed");
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, BusGatingChecks,
    testing::Values(GatingMisuse{"EnableI2c1Twice",
                        [] {
                            opal_hal_bus_enable(OpalHalBusI2C1);
                            // The first enable left I2C1 running, so this one finds the wrong
                            // state and stops the device. The same pair on GPIOA passes, as that
                            // bus has no state check.
                            opal_hal_bus_enable(OpalHalBusI2C1);
                        },
                        true},
        GatingMisuse{"EnableGpioaTwice",
            [] {
                opal_hal_bus_enable(OpalHalBusGPIOA);
                opal_hal_bus_enable(OpalHalBusGPIOA);
            },
            false},
        GatingMisuse{"DisableUsart2NeverEnabled", [] { opal_hal_bus_disable(OpalHalBusUSART2); }, true},
        GatingMisuse{"ResetSpi1NeverEnabled", [] { opal_hal_bus_reset(OpalHalBusSPI1); }, true},
        GatingMisuse{"DisableSdmmc1NeverEnabled", [] { opal_hal_bus_disable(OpalHalBusSDMMC1); }, false},
        GatingMisuse{"ZeroMaskDoesNothing",
            [] {
                // PKA and APB2_GRP1 have mask 0 in the table, so these calls change no bits and
                // pass in any order.
                opal_hal_bus_enable(OpalHalBusPKA);
                opal_hal_bus_disable(OpalHalBusPKA);
                opal_hal_bus_disable(OpalHalBusAPB2_GRP1);
            },
            false},
        GatingMisuse{"ValueAboveTheTable", [] { opal_hal_bus_enable(OpalHalBus(100)); }, true}),
    [](const testing::TestParamInfo<GatingMisuse>& info) { return std::string(info.param.name); });

TEST(BusGating, HandOverStateEnablesEveryApbClock) {
    uint32_t enr = 0, rstr = 1;
    const DeviceRun run = hal_run([&] {
        opal_hal_bus_init_early();
        opal_hal_bus_deinit_early();
        // The AND is all ones only if each of the four registers is, and the OR below is zero only
        // if each one is, so one value covers all the APB registers.
        enr = RCC->APB1ENR1 & RCC->APB1ENR2 & RCC->APB2ENR & RCC->APB3ENR;
        rstr = RCC->APB1RSTR1 | RCC->APB1RSTR2 | RCC->APB2RSTR | RCC->APB3RSTR;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(enr, 0xFFFFFFFFu);
    EXPECT_EQ(rstr, 0u);
}

TEST(ClockTree, BringsUp160MHzAndTheKernelTick) {
    uint32_t sws = 0, load = 0, ctrl = 0, latency = 0, clock = 0;
    uint32_t sdmmc = 0, sai = 0;
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early(); // the backup domain is open before the LSE starts
        opal_hal_clock_init();
        sws = (RCC->CFGR1 & RCC_CFGR1_SWS_Msk) >> RCC_CFGR1_SWS_Pos;
        load = SysTick->LOAD;
        ctrl = SysTick->CTRL & 7u;
        latency = FLASH->ACR & FLASH_ACR_LATENCY_Msk;
        clock = SystemCoreClock;
        // Puts both peripherals on PLL1 before asking for their frequency, as the query fails its
        // check otherwise. The OR can only add bits, so it relies on the SAI1 field holding no
        // other choice yet.
        RCC->CCIPR2 |= RCC_CCIPR2_SDMMCSEL | (RCC_CCIPR2_SAI1SEL_PLL1P << RCC_CCIPR2_SAI1SEL_Pos);
        sdmmc = opal_hal_clock_get_freq(OpalHalClockHwSdMmc12);
        sai = opal_hal_clock_get_freq(OpalHalClockHwSAI1);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(sws, 3u);
    // SysTick counts from LOAD down to 0, so 159999 means 160000 cycles, which is 1 ms at 160 MHz.
    EXPECT_EQ(load, 159999u);
    // The three low bits together: counter on, interrupt on, processor clock as the source.
    EXPECT_EQ(ctrl, 7u);
    EXPECT_EQ(clock, 160000000u);
    EXPECT_EQ(sdmmc, 160000000u);
    EXPECT_EQ(sai, 160000000u);
    EXPECT_NE(run.log.find("[OpalHalClock] \x1b[0mInit OK"), std::string::npos) << run.log;
    EXPECT_EQ(latency, 4u);
}

struct KernelClockCase {
    const char* name;
    OpalHalClockHW hw;
    // Sets the SDMMC selection alone; the SAI1 selection stays as the clock setup left it.
    bool select;
    const char* message;
};

class KernelClockQuery : public testing::TestWithParam<KernelClockCase> {};

TEST_P(KernelClockQuery, ChecksTheSetUp) {
    const KernelClockCase c = GetParam();
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        opal_hal_clock_init();
        if (c.select) RCC->CCIPR2 |= RCC_CCIPR2_SDMMCSEL;
        // The result is dropped because the call is not expected to return.
        opal_hal_clock_get_freq(c.hw);
    });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, c.message);
}

// The unknown value is tried with the SDMMC selection in place, and its message differs from that
// of a failed check, so the two kinds of refusal cannot be mixed up.
INSTANTIATE_TEST_SUITE_P(Queries, KernelClockQuery,
    testing::Values(KernelClockCase{"SdmmcNotOnPll1", OpalHalClockHwSdMmc12, false, "opal_check failed"},
        KernelClockCase{"Sai1NotOnPll1", OpalHalClockHwSAI1, false, "opal_check failed"},
        KernelClockCase{"UnknownHardware", OpalHalClockHW(2), true, "Unknown hardware"}),
    [](const testing::TestParamInfo<KernelClockCase>& info) { return std::string(info.param.name); });

} // namespace
