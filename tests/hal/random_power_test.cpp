// Random words from the generator with its error recovery, the SiWx917
// reset pulses, the stack guard and the system reset.

#include <gtest/gtest.h>

#include <vector>

#include "opal_hal/opal_hal_bus.h"
#include "opal_hal/opal_hal_mpu.h"
#include "opal_hal/opal_hal_power.h"
#include "opal_hal/opal_hal_random.h"
#include "opal_hal/opal_hal_resources.h"
#include "opal_hal/regs/mpu.h"
#include "sim/core/sim_cpu.h"
#include "sim/device/sim_device.h"
#include "sim/models/mcu/sim_gpio.h"
#include "sim/models/mcu/sim_rng.h"
#include "tests/hal/hal_fixture.h"

namespace {

// The lambda passed to hal_run only collects values into captured locals, and the checks follow
// once the run has ended. ASSERT_FALSE on the crash comes first, because after a crash the locals
// may still hold their starting values. Those start unequal here (0 and 1), so a body that never
// ran cannot pass.
TEST(Random, WordsComeFromTheGenerator) {
    uint32_t expected = 0, got = 1;
    const DeviceRun run = hal_run([&] {
        opal_hal_bus_init_early();
        opal_hal_random_init();
        // Peek before the get: the get takes a word, so a later peek would show a different one.
        expected = sim_rng_peek();
        got = opal_hal_random_get();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(got, expected);
}

TEST(Random, SeedErrorDiscardsTwelveWords) {
    uint32_t read_before = 0, read_after = 0;
    const DeviceRun run = hal_run([&] {
        opal_hal_bus_init_early();
        opal_hal_random_init();
        sim_rng_inject_seed_error();
        // Counted after the initialisation, so only words read by the get itself enter the
        // difference.
        read_before = sim_rng_words_read();
        opal_hal_random_get();
        read_after = sim_rng_words_read();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // Twelve discarded words plus the one returned.
    EXPECT_EQ(read_after - read_before, 13u);
}

TEST(Random, ClockErrorIsClearedAndAWordFollows) {
    uint32_t read_before = 0, read_after = 0;
    const DeviceRun run = hal_run([&] {
        opal_hal_bus_init_early();
        opal_hal_random_init();
        sim_rng_inject_clock_error();
        read_before = sim_rng_words_read();
        opal_hal_random_get();
        read_after = sim_rng_words_read();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // Unlike the seed error, nothing is thrown away: the one word read is the one returned.
    EXPECT_EQ(read_after - read_before, 1u);
}

struct Edge {
    uint64_t at_ns;
    uint32_t pin; // 4: reset (PA4), 7: boot select (PC7)
    bool level;
};
std::vector<Edge> g_edges;

// The port argument is dropped, which works because the two watched pins have different numbers.
void record(void*, uint32_t, uint32_t pin, bool level) { g_edges.push_back(Edge{sim_clock_now_ns(), pin, level}); }

class Reset917 : public testing::TestWithParam<bool> {};

TEST_P(Reset917, PulsesResetWithTheBootSelectHeldAsAsked) {
    const bool to_dfu = GetParam();
    // The list is global and outlives a test case, so edges of the previous parameter must go
    // first.
    g_edges.clear();
    uint32_t rst_mode = 0, swo_mode = 0;
    const DeviceRun run = hal_run([&] {
        sim_gpio_listen(0, 4, record, nullptr);
        sim_gpio_listen(2, 7, record, nullptr);
        opal_hal_power_reset_917(to_dfu);
        rst_mode = sim_gpio_mode(0, 4);
        swo_mode = sim_gpio_mode(2, 7);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(rst_mode, 3u);
    EXPECT_EQ(swo_mode, 3u);
    // Edges: both high as outputs, (SWO low), reset low, reset high, then both released.
    std::vector<std::pair<uint32_t, bool>> order;
    for (const Edge& e : g_edges) order.emplace_back(e.pin, e.level);
    std::vector<std::pair<uint32_t, bool>> expected = {{7, true}, {4, true}};
    if (to_dfu) expected.push_back({7, false});
    expected.push_back({4, false});
    expected.push_back({4, true});
    expected.push_back({7, false}); // released: no longer driven high
    // With the boot select already low, releasing it makes no edge. The pop has to come before the
    // final push, or it would remove the reset line's release instead.
    if (to_dfu) expected.pop_back();
    expected.push_back({4, false});
    ASSERT_EQ(order, expected);
    // Time of the nth matching edge, counted from 0; nth drops only when pin and level both match.
    // A missing edge gives 0, which could wrap the unsigned differences below into a false pass,
    // so the order is asserted first.
    const auto at = [&](uint32_t pin, bool level, int nth) {
        for (const Edge& e : g_edges) {
            if (e.pin == pin && e.level == level && nth-- == 0) return e.at_ns;
        }
        return uint64_t(0);
    };
    // The first high on pin 4 is the idle level before the pulse, so the pulse ends at the second
    // one (index 1). It must last at least 20 ms.
    EXPECT_GE(at(4, true, 1) - at(4, false, 0), 20000000u);
    if (to_dfu) {
        // Reset stays driven high for at least 150 ms before its release, the second low on pin 4.
        EXPECT_GE(at(4, false, 1) - at(4, true, 1), 150000000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Reset917, testing::Bool(),
    [](const testing::TestParamInfo<bool>& info) { return info.param ? "IntoBootloader" : "Normal"; });

TEST(StackGuard, CoversThe32BytesFromTheNextMultipleOf32) {
    uint32_t rbar = 0, rlar = 0, rnr = 9, ctrl = 0;
    const DeviceRun run = hal_run([&] {
        // Deliberately unaligned: 0x20010004 rounds up to 0x20010020. Rounding down would put the
        // guard over bytes below the given address.
        opal_hal_mpu_set_stack_protection(reinterpret_cast<uint32_t*>(uintptr_t(0x20010004)));
        // RBAR and RLAR show the region RNR selects, so this tells which region the next two reads
        // describe.
        rnr = MPU->RNR;
        rbar = MPU->RBAR;
        rlar = MPU->RLAR;
        ctrl = MPU->CTRL;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(rnr, 1u);
    EXPECT_EQ(rbar & MPU_RBAR_ADDR_Msk, 0x20010020u);
    EXPECT_EQ((rbar & MPU_RBAR_AP_Msk) >> MPU_RBAR_AP_Pos, MPU_RBAR_AP_RO_ANY);
    EXPECT_EQ(rbar & MPU_RBAR_XN, 0u);
    // The limit's low five bits count as ones, so equal base and limit fields span 0x20010020 to
    // 0x2001003F, 32 bytes.
    EXPECT_EQ(rlar, 0x20010020u | MPU_RLAR_EN);
    EXPECT_EQ(ctrl, 5u);
}

TEST(StackGuard, NullGuardCoversTheFirstMegabyteReadOnly) {
    uint32_t rbar = 1, rlar = 0, mair = 0;
    const DeviceRun run = hal_run([&] {
        opal_hal_mpu_init();
        rbar = MPU->RBAR;
        rlar = MPU->RLAR;
        mair = MPU->MAIR0;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // No address bits are set, so the region starts at address 0.
    EXPECT_EQ(rbar, (MPU_RBAR_AP_RO_PRIV << MPU_RBAR_AP_Pos) | MPU_RBAR_XN);
    // With the low five bits taken as ones the last byte is 0x000FFFFF, which makes exactly 1 MB.
    EXPECT_EQ(rlar, 0x000FFFE0u | MPU_RLAR_EN);
    EXPECT_EQ(mair, 0x0200u);
    // The colour reset sequence sits between tag and text in the log, so the search has to include
    // it.
    EXPECT_NE(run.log.find("[MPU] \x1b[0mInitialization successful"), std::string::npos) << run.log;
}

void reset_entry() { opal_hal_power_reset(); }

// Calls sim_device_run directly because the check is on the outcome that ended the run.
TEST(PowerReset, EndsTheRunWithAReset) {
    sim_mcu_init(SimMcuConfig{});
    SimDeviceOptions options;
    options.entry = reset_entry;
    const SimDeviceResult result = sim_device_run(options);
    EXPECT_EQ(result.outcome, SimOutcomeReset);
}

} // namespace
