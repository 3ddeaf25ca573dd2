// Battery charge estimate and battery state decisions of the power service.
#include "power_battery.h"

#include <stdlib.h>

// Turns the charger's voltage and current readings into a charge percentage and a Normal, Low or
// Critical state. The percentage is looked up in two of the four voltage tables, one pair for
// charging and one for load, and then blended by current. The state decision uses voltage only and
// depends on the previous state, which the caller must keep and pass back in. The functions share
// nothing but constant tables, so calls need no order or locking.
const PowerBatteryTable vbat_load_low = {2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707, 3757, 3799,
    3835, 3872, 3929, 3989, 4036, 4061, 4086, 4200};
const PowerBatteryTable vbat_load_high = {2600, 2852, 3003, 3104, 3199, 3282, 3347, 3405, 3459, 3511, 3563, 3614, 3662,
    3706, 3749, 3798, 3853, 3899, 3933, 3969, 4200};
const PowerBatteryTable vbat_charge_low = {3000, 3335, 3418, 3475, 3513, 3560, 3609, 3657, 3697, 3736, 3777, 3820, 3868,
    3911, 3947, 3990, 4043, 4086, 4110, 4146, 4240};
const PowerBatteryTable vbat_charge_high = {3000, 3465, 3533, 3578, 3621, 3666, 3714, 3759, 3799, 3845, 3892, 3937,
    3980, 4020, 4063, 4116, 4175, 4200, 4300, 4300, 4300};

namespace {

// Currents at which the low and the high table are exact.
constexpr float kLowTableCurrent = 300.0f;
// The distance from 300 mA to the 2500 mA of the high tables.
constexpr float kCurrentSpan = 2200.0f;

// Thresholds of the battery state machine, mV.
constexpr uint32_t kCriticalBelow = 3100;
constexpr uint32_t kLowBelow = 3300;
// Higher than both entry thresholds, which gives hysteresis: at 3400 mV a Normal battery stays
// Normal, a Low one stays Low, and a Critical one moves up to Low.
constexpr uint32_t kRecoverAbove = 3500;
constexpr uint32_t kCriticalToLowAbove = 3300;

} // namespace

float get_percent(const PowerBatteryTable table, uint32_t voltage_mv) {
    // Also keeps the unsigned subtraction below from wrapping for voltages under the first entry.
    if (voltage_mv <= table[0]) return 0.0f;
    for (size_t i = 0; i + 1 < kPowerBatteryTableSize; i++) {
        if (table[i + 1] > voltage_mv) {
            // Equal neighbours never get here: voltage >= table[i] and table[i+1] > voltage.
            return 5.0f * (float)i + 5.0f * (float)(voltage_mv - table[i]) / (float)(table[i + 1] - table[i]);
        }
    }
    // Reached when no entry is above the voltage, as for 4300 mV in vbat_charge_high.
    return 100.0f;
}

uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging) {
    // A charging status with no current flowing into the battery still uses the load tables.
    bool charge_tables = is_charging && current_ma > 0;
    const uint32_t* low = charge_tables ? vbat_charge_low : vbat_load_low;
    const uint32_t* high = charge_tables ? vbat_charge_high : vbat_load_high;
    float p_low = get_percent(low, voltage_mv);
    float p_high = get_percent(high, voltage_mv);
    float magnitude = (float)labs((long)current_ma);
    // Example: 3757 mV at -1400 mA gives 55 from the low table and about 70.8 from the high one;
    // the factor is (1400 - 300) / 2200 = 0.5, so the result is 62.9, returned as 62. Below 300 mA
    // the factor is negative, hence the limits that follow.
    float percent = p_low + (p_high - p_low) * (magnitude - kLowTableCurrent) / kCurrentSpan;
    if (percent > 100.0f) percent = 100.0f;
    if (percent < 0.0f) percent = 0.0f;
    return (uint8_t)percent;
}

PowerBatteryState power_battery_state_next(PowerBatteryState state, uint32_t voltage_mv, bool is_charging) {
    if (is_charging) return PowerBatteryStateNormal;
    switch (state) {
    case PowerBatteryStateNormal:
        // Tested before the Low threshold, since a voltage under 3100 satisfies both.
        if (voltage_mv < kCriticalBelow) return PowerBatteryStateCritical;
        if (voltage_mv < kLowBelow) return PowerBatteryStateLow;
        return PowerBatteryStateNormal;
    case PowerBatteryStateLow:
        if (voltage_mv > kRecoverAbove) return PowerBatteryStateNormal;
        if (voltage_mv < kCriticalBelow) return PowerBatteryStateCritical;
        return PowerBatteryStateLow;
    case PowerBatteryStateCritical:
        if (voltage_mv > kRecoverAbove) return PowerBatteryStateNormal;
        if (voltage_mv > kCriticalToLowAbove) return PowerBatteryStateLow;
        return PowerBatteryStateCritical;
    }
    return state;
}

const char* power_battery_state_name(PowerBatteryState state) {
    switch (state) {
    case PowerBatteryStateNormal: return "Normal";
    case PowerBatteryStateLow: return "Low";
    case PowerBatteryStateCritical: return "Critical";
    }
    return "Unknown";
}

bool power_charge_status_is_charging(uint8_t chg_stat) { return (chg_stat >= 1 && chg_stat <= 4) || chg_stat == 6; }

bool power_charge_status_allows_pd(uint8_t chg_stat) {
    // Unlike the charging test, this takes 7 and leaves out 1 and 2.
    return chg_stat == 3 || chg_stat == 4 || chg_stat == 6 || chg_stat == 7;
}
