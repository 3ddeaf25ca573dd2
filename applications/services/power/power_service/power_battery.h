// Battery charge estimate and battery state decisions of the power service.
//
// Pure functions: the service feeds them the charger's measurements once a
// second. Voltages in mV, currents in mA (positive while charging).
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef enum : uint8_t {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

// 21 voltages for 0 %, 5 %, ..., 100 %.
constexpr size_t kPowerBatteryTableSize = 21;
typedef uint32_t PowerBatteryTable[kPowerBatteryTableSize];

extern const PowerBatteryTable vbat_load_low;
extern const PowerBatteryTable vbat_load_high;
extern const PowerBatteryTable vbat_charge_low;
extern const PowerBatteryTable vbat_charge_high;

// Percent of `table` at `voltage_mv`, interpolated between entries: 0 at or
// below the first entry, 100 at or above the last.
float get_percent(const PowerBatteryTable table, uint32_t voltage_mv);

// Charge percentage from the voltage and current: the low tables hold at
// 300 mA, the high tables at 2500 mA, with linear interpolation (and
// extrapolation) in current between them; limited to 0..100.
uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging);

// The state the battery moves to; while charging always Normal.
PowerBatteryState power_battery_state_next(PowerBatteryState state, uint32_t voltage_mv, bool is_charging);

// "Normal", "Low", "Critical", otherwise "Unknown".
const char* power_battery_state_name(PowerBatteryState state);

// Whether a charger charge status (3 bits) means the battery is charging:
// trickle, pre-charge, fast, taper and top-off.
bool power_charge_status_is_charging(uint8_t chg_stat);
// Whether it lets USB PD negotiation start: fast, taper, top-off or done.
bool power_charge_status_allows_pd(uint8_t chg_stat);
