// GPIO configuration: the register fields each mode, pull and speed set, for
// several pins of the device's pin map, and the misuse that stops the system.

#include <gtest/gtest.h>

#include "opal_hal/opal_hal_resources.h"
#include "opal_hal/regs/pwr.h"
#include "sim/models/mcu/sim_gpio.h"
#include "tests/hal/hal_fixture.h"

namespace {

// Configures pins through the HAL on a simulated device, then reads the registers back and
// compares single fields. The parameterised cases run one configuration each. Two further tests
// change the pull of one pin step by step and check levels in both directions. Values are copied
// into locals inside the firmware body and compared only after hal_run returns. The misuse tests
// turn this round: they expect the run to crash and check which message stopped it.
struct PinFields {
    uint32_t moder, otyper, ospeedr, pupdr, afr, pucr, pdcr;
};

// Finds the port's number by comparing register block addresses, A = 0 to J = 9. The pin holds
// only a pointer, while the pull registers in PWR are indexed by port, so read_fields needs this
// number to reach the right pair.
uint32_t port_index(const GpioPin& pin) {
    GPIO_TypeDef* const ports[] = {GPIOA, GPIOB, GPIOC, GPIOD, GPIOE, GPIOF, GPIOG, GPIOH, GPIOI, GPIOJ};
    for (uint32_t i = 0; i < 10; i++) {
        if (ports[i] == pin.port) return i;
    }
    return 99;
}

// Cuts one pin's fields out of the registers shared by its whole port. The mask must have exactly
// one bit set: the count of trailing zeros gives the pin number, and it is undefined for a mask of
// 0.
PinFields read_fields(const GpioPin& pin) {
    const uint32_t n = uint32_t(__builtin_ctz(pin.pin));
    GPIO_TypeDef* port = pin.port;
    PWR_PullPair& pull = PWR->PULL[port_index(pin)];
    // Worked for mask 0x0200, so n = 9: mode, speed and pull are two bits wide and start at bit
    // 18, output type is bit 9, and the alternate function is four bits wide in AFR[1] from bit 4,
    // since each AFR word serves eight pins. PUCR and PDCR use bit 9.
    return PinFields{(uint32_t(port->MODER) >> (2 * n)) & 3u, (uint32_t(port->OTYPER) >> n) & 1u,
        (uint32_t(port->OSPEEDR) >> (2 * n)) & 3u, (uint32_t(port->PUPDR) >> (2 * n)) & 3u,
        (uint32_t(port->AFR[n / 8]) >> (4 * (n % 8))) & 0xFu, (uint32_t(pull.PUCR) >> n) & 1u,
        (uint32_t(pull.PDCR) >> n) & 1u};
}

struct ConfigCase {
    const char* name;
    const GpioPin* pin;
    GpioMode mode;
    GpioPull pull;
    GpioSpeed speed;
    GpioAltFn alt_fn;
    // Filled in the order of PinFields. For example {2, 1, 3, 1, 4, 1, 0} means alternate function
    // mode, open drain, speed 3, pull-up, function 4, and the pull-up bit set but the pull-down
    // bit clear in PWR.
    PinFields expected;
};

class GpioConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(GpioConfig, WritesTheModeOutputTypeSpeedPullAndAlternateFunction) {
    const ConfigCase c = GetParam();
    PinFields fields{};
    const DeviceRun run = hal_run([&] {
        opal_hal_gpio_init_ex(c.pin, c.mode, c.pull, c.speed, c.alt_fn);
        fields = read_fields(*c.pin);
    });
    // Ends the test here after a crash, because the fields might still be the zeros they started
    // with and the comparisons would only hide the log.
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(fields.moder, c.expected.moder);
    EXPECT_EQ(fields.otyper, c.expected.otyper);
    EXPECT_EQ(fields.ospeedr, c.expected.ospeedr);
    EXPECT_EQ(fields.pupdr, c.expected.pupdr);
    EXPECT_EQ(fields.afr, c.expected.afr);
    EXPECT_EQ(fields.pucr, c.expected.pucr);
    EXPECT_EQ(fields.pdcr, c.expected.pdcr);
}

// Pins at reset are analog (mode 3) with everything else 0.
INSTANTIATE_TEST_SUITE_P(PinMap, GpioConfig,
    testing::Values(ConfigCase{"Pa4OutputPushPull", &gpio_917_rst, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow,
                        GpioAltFnUnused, {1, 0, 0, 0, 0, 0, 0}},
        ConfigCase{"Pb9I2cOpenDrainPullUp", &gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullUp, GpioSpeedVeryHigh,
            GpioAltFn4I2C1, {2, 1, 3, 1, 4, 1, 0}},
        ConfigCase{"Pc8SdmmcHighPin", &gpio_sd_card_d0, GpioModeAltFunctionPushPull, GpioPullUp, GpioSpeedHigh,
            GpioAltFn12SDMMC1, {2, 0, 2, 1, 12, 1, 0}},
        ConfigCase{"Pa10I2sLowRegisterAf", &gpio_i2s_sd, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
            GpioAltFn13SAI1, {2, 0, 1, 0, 13, 0, 0}},
        ConfigCase{"Pc6InputPullDown", &gpio_bq25798_irq, GpioModeInput, GpioPullDown, GpioSpeedLow, GpioAltFnUnused,
            {0, 0, 0, 2, 0, 0, 1}},
        ConfigCase{"Ph3OutputOpenDrain", &gpio_audio_en, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow,
            GpioAltFnUnused, {1, 1, 0, 0, 0, 0, 0}},
        ConfigCase{"Pd2Analog", &gpio_sd_card_cmd, GpioModeAnalog, GpioPullNo, GpioSpeedLow, GpioAltFnUnused,
            {3, 0, 0, 0, 0, 0, 0}},
        ConfigCase{"Pc5InterruptIsAnInput", &gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow,
            GpioAltFnUnused, {0, 0, 0, 0, 0, 0, 0}},
        ConfigCase{"SpeedAboveVeryHighLeavesSpeedAlone", &gpio_usart2_tx, GpioModeOutputPushPull, GpioPullNo,
            GpioSpeed(4), GpioAltFnUnused, {1, 0, 0, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// The same pin goes from pull-up to pull-down to none, so each step must also clear the bit the
// step before it set.
TEST(GpioConfig, PullChangeMirrorsIntoThePowerControllerBothWays) {
    PinFields up{}, down{}, none{};
    const DeviceRun run = hal_run([&] {
        opal_hal_gpio_init(&gpio_ucpd_cc2, GpioModeInput, GpioPullUp, GpioSpeedLow);
        up = read_fields(gpio_ucpd_cc2);
        opal_hal_gpio_init(&gpio_ucpd_cc2, GpioModeInput, GpioPullDown, GpioSpeedLow);
        down = read_fields(gpio_ucpd_cc2);
        opal_hal_gpio_init(&gpio_ucpd_cc2, GpioModeInput, GpioPullNo, GpioSpeedLow);
        none = read_fields(gpio_ucpd_cc2);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // Packs both bits into one number: 2 is up alone, 1 is down alone, 0 is neither. A stale bit
    // left by the earlier setting would give 3 and fail.
    EXPECT_EQ(up.pucr * 2 + up.pdcr, 2u);
    EXPECT_EQ(down.pucr * 2 + down.pdcr, 1u);
    EXPECT_EQ(none.pucr * 2 + none.pdcr, 0u);
}

TEST(GpioConfig, WriteDrivesThePinAndReadFollowsTheOutsideLevel) {
    // Each flag starts at the opposite of what is expected below, so a step that never ran cannot
    // pass.
    bool out_high = false, out_low = true, in_high = false, in_low = true;
    const DeviceRun run = hal_run([&] {
        opal_hal_gpio_init_simple(&gpio_front_display_power_en, GpioModeOutputPushPull);
        opal_hal_gpio_write(&gpio_front_display_power_en, true);
        // The simulator takes port number and pin number, so (1, 12) is port B, pin 12, and (2, 5)
        // below is port C, pin 5.
        out_high = sim_gpio_level(1, 12);
        opal_hal_gpio_write(&gpio_front_display_power_en, false);
        out_low = sim_gpio_level(1, 12);
        opal_hal_gpio_init_simple(&gpio_back_display_fr, GpioModeInput);
        sim_gpio_drive(2, 5, true);
        in_high = opal_hal_gpio_read(&gpio_back_display_fr);
        sim_gpio_drive(2, 5, false);
        in_low = opal_hal_gpio_read(&gpio_back_display_fr);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_TRUE(out_high);
    EXPECT_FALSE(out_low);
    EXPECT_TRUE(in_high);
    EXPECT_FALSE(in_low);
}

struct MisuseCase {
    const char* name;
    // Held by value, unlike in ConfigCase, because these cases make up pins that the pin map does
    // not have.
    GpioPin pin;
    GpioMode mode;
    GpioPull pull;
    const char* message;
};

class GpioMisuse : public testing::TestWithParam<MisuseCase> {};

TEST_P(GpioMisuse, StopsTheSystem) {
    const MisuseCase c = GetParam();
    // Speed and alternate function stay at values the valid cases also use, so only the mask,
    // port, pull or mode under test can cause the stop.
    const DeviceRun run =
        hal_run([&] { opal_hal_gpio_init_ex(&c.pin, c.mode, c.pull, GpioSpeedLow, GpioAltFnUnused); });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, c.message);
}

// The last two cases use a proper one-bit mask on port A, so that the stop comes from the enum
// value made by the cast and carries its own message.
INSTANTIATE_TEST_SUITE_P(Arguments, GpioMisuse,
    testing::Values(MisuseCase{"TwoBitsInTheMask", {GPIOA, 0x0003}, GpioModeInput, GpioPullNo, "Invalid argument"},
        MisuseCase{"EmptyMask", {GPIOB, 0}, GpioModeInput, GpioPullNo, "Invalid argument"},
        MisuseCase{"NotAPort", {nullptr, 0x0001}, GpioModeInput, GpioPullNo, "Invalid argument"},
        MisuseCase{"UnknownPull", {GPIOA, 0x0002}, GpioModeInput, GpioPull(3), "Incorrect GpioPull"},
        MisuseCase{"UnknownMode", {GPIOA, 0x0002}, GpioMode(12), GpioPullNo, "Incorrect GpioMode"}),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

// This init call has no parameter for an alternate function, so asking it for an alternate mode
// can only fail.
TEST(GpioMisuse, AlternateModeWithoutAlternateFunctionIsAFailedCheck) {
    const DeviceRun run =
        hal_run([&] { opal_hal_gpio_init(&gpio_usart1_tx, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow); });
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

} // namespace
