// External interrupts: edges on pins of the pin map reach the line's
// callback through the EXTI model and the EXTIn vectors.

#include <gtest/gtest.h>

#include <vector>

#include "opal_hal/opal_hal_resources.h"
#include "opal_hal/regs/core_cm33.h"
#include "opal_hal/regs/exti.h"
#include "sim/models/mcu/sim_gpio.h"
#include "tests/hal/hal_fixture.h"

namespace {

int g_calls;
void count_call(void* context) { g_calls += int(reinterpret_cast<intptr_t>(context)); }

// Drives a pin through a sequence of levels; each change may be an edge.
struct EdgeCase {
    const char* name;
    const GpioPin* pin;
    uint32_t port;
    uint32_t line;
    GpioMode mode;
    std::vector<bool> levels; // starting level first
    int calls;
};

class GpioEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(GpioEdge, CallsTheCallbackForEachSelectedEdge) {
    const EdgeCase c = GetParam();
    g_calls = 0;
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        sim_gpio_drive(c.port, c.line, c.levels[0]);
        opal_hal_gpio_init_simple(c.pin, c.mode);
        opal_hal_gpio_add_int_callback(c.pin, count_call, reinterpret_cast<void*>(intptr_t(1)));
        for (size_t i = 1; i < c.levels.size(); i++) {
            sim_gpio_drive(c.port, c.line, c.levels[i]);
            __NOP(); // a point where the interrupt is taken
        }
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(g_calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(PinMap, GpioEdge,
    testing::Values(
        EdgeCase{"ChargerFallingEdges", &gpio_bq25798_irq, 2, 6, GpioModeInterruptFall, {true, false, true, false}, 2},
        EdgeCase{"FrameSignalRisingEdges", &gpio_back_display_fr, 2, 5, GpioModeInterruptRise,
            {false, true, false, true, false}, 2},
        EdgeCase{"BothEdgesOnPa3", &gpio_usart2_rx, 0, 3, GpioModeInterruptRiseFall, {false, true, false, true}, 3},
        EdgeCase{"EventModeWithACallback", &gpio_sd_card_cmd, 3, 2, GpioModeEventRiseFall, {false, true, false}, 2},
        EdgeCase{"LevelWithoutEdge", &gpio_log_usart_rx, 2, 2, GpioModeInterruptRise, {true, true, true}, 0}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// Both edges pending when the line is unmasked: the callback runs twice.
TEST(GpioEdgeInterrupt, BothPendingEdgesCallTheCallbackTwice) {
    g_calls = 0;
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        sim_gpio_drive(1, 4, false);
        opal_hal_gpio_init_simple(&gpio_usart1_cts, GpioModeInterruptRiseFall);
        opal_hal_gpio_add_int_callback(&gpio_usart1_cts, count_call, reinterpret_cast<void*>(intptr_t(1)));
        opal_hal_gpio_disable_int_callback(&gpio_usart1_cts);
        sim_gpio_drive(1, 4, true);
        sim_gpio_drive(1, 4, false);
        __NOP();
        opal_hal_gpio_enable_int_callback(&gpio_usart1_cts);
        __NOP();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(g_calls, 2);
}

// Reconfiguring the pin that owns an armed line disarms it and drops what
// was pending; a pin of another port with the same line number leaves it.
TEST(GpioEdgeInterrupt, ReconfiguringTheOwningPinReleasesTheLine) {
    uint32_t imr = 1, rtsr = 1, ftsr = 1, pending = 1, pending_before = 0, other_imr = 0;
    g_calls = 0;
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        sim_gpio_drive(2, 6, false);
        opal_hal_gpio_init_simple(&gpio_bq25798_irq, GpioModeInterruptRiseFall); // PC6
        opal_hal_gpio_add_int_callback(&gpio_bq25798_irq, count_call, reinterpret_cast<void*>(intptr_t(1)));
        opal_hal_gpio_init_simple(&gpio_back_display_cs, GpioModeOutputPushPull); // PA6, line 6 too
        other_imr = (EXTI->IMR1 >> 6) & 1u;
        __disable_irq();
        sim_gpio_drive(2, 6, true); // pending, not yet taken
        pending_before = (EXTI->RPR1 >> 6) & 1u;
        opal_hal_gpio_init_simple(&gpio_bq25798_irq, GpioModeOutputPushPull);
        imr = (EXTI->IMR1 >> 6) & 1u;
        rtsr = (EXTI->RTSR1 >> 6) & 1u;
        ftsr = (EXTI->FTSR1 >> 6) & 1u;
        pending = ((EXTI->RPR1 | EXTI->FPR1) >> 6) & 1u;
        __enable_irq();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(other_imr, 1u);
    EXPECT_EQ(pending_before, 1u);
    EXPECT_EQ(imr, 0u);
    EXPECT_EQ(rtsr, 0u);
    EXPECT_EQ(ftsr, 0u);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(g_calls, 0);
}

TEST(GpioEdgeInterrupt, SecondCallbackOnALineStopsTheSystemEvenFromAnotherPort) {
    const DeviceRun run = hal_run([&] {
        hal_bring_up_early();
        opal_hal_gpio_init_simple(&gpio_bq25798_irq, GpioModeInterruptFall); // PC6
        opal_hal_gpio_add_int_callback(&gpio_bq25798_irq, count_call, nullptr);
        opal_hal_gpio_add_int_callback(&gpio_back_display_cs, count_call, nullptr); // PA6
    });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

TEST(GpioEdgeInterrupt, NullCallbackIsAFailedCheck) {
    const DeviceRun run = hal_run([&] { opal_hal_gpio_add_int_callback(&gpio_bq25798_irq, nullptr, nullptr); });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

} // namespace
