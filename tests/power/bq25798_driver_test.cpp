// The charger driver against the charger model: identification, the values
// written for limits and configuration, status and ADC decoding, the
// interrupt flags, and a charger that does not answer.
#include <gtest/gtest.h>

#include <vector>

#include "lib/drivers/bq25798/bq25798.h"
#include "sim/models/bq25798/sim_bq25798.h"
#include "tests/core/crash_expect.h"

namespace {

// Drives the charger driver through register calls that end in the model's byte interface. The
// model is shared global state, so SetUp resets it and then drains its write log; the writes a
// test takes are therefore its own. A test prepares the chip side by poking registers or changing
// the scenario, calls the driver, then compares the decoded result, the registers or the log.
class Bq25798Driver : public testing::Test {
protected:
    void SetUp() override {
        sim_bq25798_reset();
        sim_bq25798_take_writes();
    }
    // The driver only checks the handle for null; the register seam needs no bus.
    OpalHalI2cBusHandle* bus() { return reinterpret_cast<OpalHalI2cBusHandle*>(&bus_storage_); }
    // Copies the current scenario, edits it and puts it back, so fields the change leaves alone
    // keep their values across several calls. A plain function pointer means the lambdas cannot
    // capture.
    void set(void (*change)(SimBq25798Scenario&)) {
        SimBq25798Scenario s = sim_bq25798_scenario();
        change(s);
        sim_bq25798_set_scenario(s);
    }
    int bus_storage_ = 0;
};

// The part number sits in bits 5:3 and must be 3. 0x18, 0x19 and 0x1F all give 3 there and differ
// just in the low three bits, which do not matter; 0x09 gives 1, 0x00 gives 0 and 0x38 gives 7.
TEST_F(Bq25798Driver, IdentifiesThePartByItsPartNumber) {
    struct Case {
        uint8_t part_information;
        bool want;
    } cases[] = {{0x19, true}, {0x18, true}, {0x1F, true}, {0x09, false}, {0x00, false}, {0x38, false}};
    for (const Case& c : cases) {
        sim_bq25798_poke(0x48, c.part_information);
        EXPECT_EQ(bq25798_init(bus()), c.want) << std::hex << int(c.part_information);
    }
    set([](SimBq25798Scenario& s) { s.answers = false; });
    EXPECT_FALSE(bq25798_init(bus()));
}

// These limits count in steps of 10 mA or 10 mV. 3300 mA becomes 330 = 0x014A, sent as one
// transfer that the model logs as two byte writes, 0x01 to 0x06 and 0x4A to 0x07.
TEST_F(Bq25798Driver, WritesLimitsInTheirUnits) {
    EXPECT_TRUE(bq25798_set_input_current_limit(bus(), 3300));
    EXPECT_EQ(sim_bq25798_register16(0x06), 330);
    EXPECT_TRUE(bq25798_set_charge_current_limit(bus(), 1500));
    EXPECT_EQ(sim_bq25798_register16(0x03), 150);
    EXPECT_TRUE(bq25798_set_charge_voltage_limit(bus(), 4200));
    EXPECT_EQ(sim_bq25798_register16(0x01), 420);
    // 16-bit registers go high byte first.
    std::vector<SimBq25798Write> want = {
        {0x06, 0x01}, {0x07, 0x4A}, {0x03, 0x00}, {0x04, 0x96}, {0x01, 0x01}, {0x02, 0xA4}};
    EXPECT_EQ(sim_bq25798_take_writes(), want);
}

// A limit out of range stops the firmware instead of being clamped or returned as false. 3301 and
// 4201 are one above values the previous test accepts. Mode 4 would not fit the two-bit mode field
// and would spill into bit 3, which the driver has to preserve.
TEST_F(Bq25798Driver, LimitsAboveTheChargersRangeAreFatal) {
    EXPECT_CRASH(bq25798_set_input_current_limit(bus(), 3301), "opal_check failed");
    EXPECT_CRASH(bq25798_set_charge_current_limit(bus(), 5001), "opal_check failed");
    EXPECT_CRASH(bq25798_set_charge_voltage_limit(bus(), 4201), "opal_check failed");
    EXPECT_CRASH(bq25798_power_switch(bus(), (Bq25798PowerSwitch)4), "opal_check failed");
    EXPECT_CRASH(bq25798_init(nullptr), "opal_check failed");
}

// The mode goes into bits 2:1, bit 0 is set with it and bits 7:3 stay. The old mode has to be
// cleared first: from 0x06, idle gives 0x01, where merely setting bits would give 0x07.
TEST_F(Bq25798Driver, PowerSwitchKeepsTheUpperBitsOfControl2) {
    struct Case {
        uint8_t before;
        Bq25798PowerSwitch mode;
        uint8_t after;
    } cases[] = {
        {0xF8, Bq25798PowerOff, 0xFD},
        {0xF8, Bq25798PowerIdle, 0xF9},
        {0x00, Bq25798PowerShutdown, 0x03},
        {0x07, Bq25798PowerReset, 0x07},
        {0x06, Bq25798PowerIdle, 0x01},
    };
    for (const Case& c : cases) {
        sim_bq25798_poke(0x11, c.before);
        EXPECT_TRUE(bq25798_power_switch(bus(), c.mode));
        EXPECT_EQ(sim_bq25798_register(0x11), c.after) << std::hex << int(c.before) << " mode " << int(c.mode);
    }
}

// Reset comes first because several expected bytes are the defaults with some bits changed. For
// 0x14, 0x16 loses bit 1 and gains bits 5 and 7, giving 0xB4; for 0x10, 0x85 loses its low three
// bits and gains bit 3, giving 0x88.
TEST_F(Bq25798Driver, ConfigurationFromTheResetDefaults) {
    ASSERT_TRUE(bq25798_reset(bus()));
    ASSERT_TRUE(bq25798_set_cfg(bus()));
    // The comparison covers order as well as values, so an added, dropped or moved write in the
    // driver fails here. A set mask bit silences its source, hence 0xFE leaves bit 0 of 0x28 able
    // to interrupt.
    std::vector<SimBq25798Write> want = {
        {0x09, 0x40},                                           // register reset
        {0x10, 0x88},                                           // 0x85: watchdog off, WD_RST
        {0x28, 0xFE}, {0x29, 0xFF}, {0x2A, 0xFF}, {0x2B, 0xFF}, // only VBUS present unmasked
        {0x2E, 0x80},                                           // ADC on, continuous
        {0x11, 0x00}, {0x12, 0x10},                             // PFM_FWD_DIS
        {0x14, 0xB4},                                           // 0x16: EN_EXTILIM off, EN_IBAT, SFET_PRESENT
        {0x17, 0x72}, {0x18, 0x34}, {0x06, 0x00}, {0x07, 0x32}, // 500 mA input
    };
    EXPECT_EQ(sim_bq25798_take_writes(), want);
}

// Charge enable is bit 5 of 0x0F: clearing it turns the default 0xA2 into 0x82. The reset has to
// bring it back, and enabling afterwards changes nothing.
TEST_F(Bq25798Driver, ResetReturnsRegistersToDefaults) {
    ASSERT_TRUE(bq25798_charge_enable(bus(), false));
    EXPECT_EQ(sim_bq25798_register(0x0F), 0x82);
    ASSERT_TRUE(bq25798_reset(bus()));
    EXPECT_EQ(sim_bq25798_register(0x0F), 0xA2);
    EXPECT_EQ(sim_bq25798_register(0x09), 0x05); // REG_RST clears itself
    ASSERT_TRUE(bq25798_charge_enable(bus(), true));
    EXPECT_EQ(sim_bq25798_register(0x0F), 0xA2);
}

TEST_F(Bq25798Driver, DecodesAdcBytes) {
    // ADC off: the result registers hold what was last converted.
    ASSERT_TRUE(bq25798_adc_enable(bus(), false));
    // Pairs of register and byte, high byte first. 0x05DC is 1500 mA, and 0xFF38 is -200 because
    // the battery current is signed. 0x0200 is 512 of 1024 counts, so 50 %; 0xFFF6 is -10 steps of
    // half a degree, so -5.0.
    const uint8_t bytes[][2] = {{0x31, 0x05}, {0x32, 0xDC}, {0x33, 0xFF}, {0x34, 0x38}, {0x35, 0x13}, {0x36, 0x88},
        {0x3B, 0x0F}, {0x3C, 0xA0}, {0x3D, 0x0E}, {0x3E, 0xD8}, {0x3F, 0x02}, {0x40, 0x00}, {0x41, 0xFF}, {0x42, 0xF6}};
    for (const auto& b : bytes) sim_bq25798_poke(b[0], b[1]);
    Bq25798AdcValues v{};
    ASSERT_TRUE(bq25798_get_adc_values(bus(), &v));
    EXPECT_EQ(v.usb_i, 1500);
    EXPECT_EQ(v.bat_i, -200);
    EXPECT_EQ(v.usb_v, 5000);
    EXPECT_EQ(v.bat_v, 4000);
    EXPECT_EQ(v.sys_v, 3800);
    // One count is worth about 0.098 %, so this tolerance still catches a result that is a single
    // count off.
    EXPECT_NEAR(v.temp_bat_pct, 50.0f, 0.01f);
    EXPECT_FLOAT_EQ(v.temp_charger, -5.0f); // the die temperature is two's complement
}

TEST_F(Bq25798Driver, StatusFollowsTheScenario) {
    set([](SimBq25798Scenario& s) {
        s.vbus_mv = 5000;
        s.chg_stat = Bq25798ChargerStatusChargeStatFast;
        s.battery_present = true;
    });
    Bq25798ChargerStatus st{};
    ASSERT_TRUE(bq25798_get_charger_status(bus(), &st));
    EXPECT_EQ(st.vbus_present, 1u);
    EXPECT_EQ(st.power_good, 1u);
    EXPECT_EQ(st.chg_stat, Bq25798ChargerStatusChargeStatFast);
    EXPECT_EQ(st.vbat_present_stat, 1u);
    set([](SimBq25798Scenario& s) {
        // The same struct is read again, so these fields must be overwritten with 0, not just set
        // when a bit is on.
        s.vbus_mv = 0;
        s.battery_present = false;
        s.chg_stat = 0;
    });
    ASSERT_TRUE(bq25798_get_charger_status(bus(), &st));
    EXPECT_EQ(st.vbus_present, 0u);
    EXPECT_EQ(st.vbat_present_stat, 0u);
}

TEST_F(Bq25798Driver, FlagsClearOnReadAndOnlyUnmaskedOnesInterrupt) {
    ASSERT_TRUE(bq25798_set_cfg(bus()));
    // Drops pulses raised so far, so the counts below belong to the scenario changes alone.
    sim_bq25798_take_interrupt_pulses();
    set([](SimBq25798Scenario& s) { s.battery_present = false; }); // masked
    EXPECT_EQ(sim_bq25798_take_interrupt_pulses(), 0u);
    set([](SimBq25798Scenario& s) { s.vbus_mv = 5000; });
    EXPECT_EQ(sim_bq25798_take_interrupt_pulses(), 1u);
    uint32_t flags = 0;
    ASSERT_TRUE(bq25798_get_charger_irq_flags(bus(), &flags));
    // The masked battery change is in the flags too: a mask holds back the interrupt, not the
    // latched flag. The three VBUS-related flags came with a single pulse.
    EXPECT_EQ(flags, uint32_t(Bq25798ChargerFlagVbusPresent | Bq25798ChargerFlagPowerGood |
                              Bq25798ChargerFlagVbusStatus | Bq25798ChargerFlagVbatPresent));
    ASSERT_TRUE(bq25798_get_charger_irq_flags(bus(), &flags));
    EXPECT_EQ(flags, 0u);
}

TEST_F(Bq25798Driver, AChargerThatDoesNotAnswerFailsEveryTransfer) {
    set([](SimBq25798Scenario& s) { s.answers = false; });
    Bq25798ChargerStatus st{};
    Bq25798ChargerFault fault{};
    Bq25798AdcValues adc{};
    uint32_t flags = 0;
    EXPECT_FALSE(bq25798_get_charger_status(bus(), &st));
    EXPECT_FALSE(bq25798_get_charger_fault(bus(), &fault));
    EXPECT_FALSE(bq25798_get_charger_irq_flags(bus(), &flags));
    EXPECT_FALSE(bq25798_get_adc_values(bus(), &adc));
    EXPECT_FALSE(bq25798_reset(bus()));
    EXPECT_FALSE(bq25798_charge_enable(bus(), true));
    EXPECT_FALSE(bq25798_power_switch(bus(), Bq25798PowerOff));
    EXPECT_FALSE(bq25798_adc_enable(bus(), true));
    // Calls that read a register before changing it must stop at the failed read, so no write
    // based on an unread value reaches the log.
    EXPECT_TRUE(sim_bq25798_take_writes().empty());
}

} // namespace
