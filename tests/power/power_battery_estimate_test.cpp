// Charge percentage and battery state decisions. Expected percentages are
// worked out by hand from the discharge and charge curves.
#include <gtest/gtest.h>

#include "applications/services/power/power_service/power_battery.h"

namespace {

// Checks the battery arithmetic with plain values, without a device or charger model. get_percent
// reads one voltage curve, and power_get_battery_charge blends two such curves by current. The
// state tests feed in the previous state as well as the voltage, because the result depends on
// both. The last test covers the charger's status codes, which decide separately about charging
// and PD.
TEST(PowerBatteryPercent, InterpolatesWithinATable) {
    struct Case {
        uint32_t mv;
        float want;
    } cases[] = {
        {2500, 0.0f}, {2600, 0.0f}, {3117, 10.0f}, {4200, 100.0f}, {4500, 100.0f},
        {3800, 60.0f + 5.0f / 36.0f}, // between 3799 (60 %) and 3835 (65 %)
        {3165, 12.5f},                // half way from 3117 (10 %) to 3213 (15 %)
    };
    for (const Case& c : cases) EXPECT_NEAR(get_percent(vbat_load_low, c.mv), c.want, 1e-4f) << c.mv;
}

// The segment between the two equal voltages is 0 mV wide, so it must not be interpolated. 4299
// still lies on the segment before it, 99 of 100 mV up from 85 %, giving 89.95 %.
TEST(PowerBatteryPercent, SaturatedTableEndIsNotADivisionByZero) {
    // vbat_charge_high repeats 4300 at its end.
    EXPECT_FLOAT_EQ(get_percent(vbat_charge_high, 4299), 85.0f + 5.0f * 99.0f / 100.0f);
    EXPECT_FLOAT_EQ(get_percent(vbat_charge_high, 4300), 100.0f);
}

// Negative current is discharge. The low table holds at 300 mA and the high one at 2500 mA, with a
// straight line through both: at 0 mA, 60.14 - 15.04 * 300 / 2200 gives 58.09 %. 1400 mA is the
// midpoint, so 52.67 and 40.11 average to 46.39 %.
TEST(PowerBatteryCharge, BlendsTheTablesByCurrent) {
    struct Case {
        uint32_t mv;
        int32_t ma;
        bool charging;
        uint8_t want;
        const char* why;
    } cases[] = {
        {3800, -300, false, 60, "load low table alone (60.14 %)"},
        {3800, -2500, false, 75, "load high table alone (75.18 %)"},
        {3800, 0, false, 58, "extrapolated beyond the low table (58.09 %)"},
        {3800, 1400, true, 46, "charge tables half way (52.67 % and 40.11 %)"},
        {3800, 0, true, 58, "charging without current uses the load tables"},
        {2400, -300, false, 0, "below the curve"},
        {4300, -300, false, 100, "above the curve"},
        {3400, 5000, true, 0, "extrapolation below 0 is 0 (8.92 % and 4.30 % at 5 A)"},
    };
    for (const Case& c : cases) EXPECT_EQ(power_get_battery_charge(c.mv, c.ma, c.charging), c.want) << c.why;
}

// Recovery needs 200 mV more than the fall, so a voltage near a threshold does not flip the state.
// Low starts below 3300 mV but ends above 3500; Critical starts below 3100 but ends above 3300.
// Charging gives Normal at whatever voltage.
TEST(PowerBatteryState, FollowsTheThresholds) {
    constexpr auto N = PowerBatteryStateNormal;
    constexpr auto L = PowerBatteryStateLow;
    constexpr auto C = PowerBatteryStateCritical;
    struct Case {
        PowerBatteryState from;
        uint32_t mv;
        bool charging;
        PowerBatteryState want;
    } cases[] = {
        {N, 3099, false, C},
        {N, 3100, false, L},
        {N, 3200, false, L},
        {N, 3299, false, L},
        {N, 3300, false, N},
        {L, 3400, false, L},
        {L, 3500, false, L},
        {L, 3501, false, N},
        {L, 3600, false, N},
        {L, 3099, false, C},
        {L, 3100, false, L},
        {C, 3400, false, L},
        {C, 3301, false, L},
        {C, 3300, false, C},
        {C, 3501, false, N},
        {C, 2000, true, N},
        {L, 3000, true, N},
        {N, 0, true, N},
    };
    for (const Case& c : cases)
        EXPECT_EQ(power_battery_state_next(c.from, c.mv, c.charging), c.want)
            << power_battery_state_name(c.from) << " at " << c.mv << (c.charging ? " charging" : "");
}

TEST(PowerBatteryState, NamesStates) {
    EXPECT_STREQ(power_battery_state_name(PowerBatteryStateNormal), "Normal");
    EXPECT_STREQ(power_battery_state_name(PowerBatteryStateLow), "Low");
    EXPECT_STREQ(power_battery_state_name(PowerBatteryStateCritical), "Critical");
    // A value outside the enum still yields a printable string.
    EXPECT_STREQ(power_battery_state_name((PowerBatteryState)7), "Unknown");
}

// The two answers differ on purpose: trickle and pre-charge count as charging but do not allow PD
// yet, while done allows PD without charging.
TEST(PowerChargeStatus, ChargingAndPdStart) {
    //                       not trickle pre fast taper 5  top-off done
    const bool charging[8] = {false, true, true, true, true, false, true, false};
    const bool allows_pd[8] = {false, false, false, true, true, false, true, true};
    for (uint8_t s = 0; s < 8; s++) {
        EXPECT_EQ(power_charge_status_is_charging(s), charging[s]) << int(s);
        EXPECT_EQ(power_charge_status_allows_pd(s), allows_pd[s]) << int(s);
    }
}

} // namespace
