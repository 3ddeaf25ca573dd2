// The power service on its own thread over a scripted battery: battery-ready
// answers, power events in order, the charge percentage and the battery
// states, the charger interrupt on an input change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "lib/opal/core/pubsub.h"
#include "sim/models/bq25798/sim_bq25798.h"
#include "sim/models/usbc_source/sim_power_board.h"
#include "tests/power/power_service_fixture.h"

namespace {

const char* event_name(uint8_t e) {
    static const char* names[] = {"NormalStart", "NormalStop", "LowStart", "LowStop", "CriticalStart", "CriticalStop",
        "NotPresent", "Present", "Charging", "Charge", "Usb"};
    return e < 11 ? names[e] : "?";
}

struct Observed {
    std::vector<std::string> events; // every event but the charge updates
    uint32_t charge_updates = 0;
    std::vector<bool> ready;
};

void on_event(const void* message, void* context) {
    auto* seen = static_cast<Observed*>(context);
    uint8_t type = static_cast<const PowerEvent*>(message)->type;
    if (type == PowerEventChargeAmountUpdate)
        seen->charge_updates++;
    else
        seen->events.push_back(event_name(type));
}

void set(void (*change)(SimBq25798Scenario&)) {
    SimBq25798Scenario s = sim_bq25798_scenario();
    change(s);
    sim_bq25798_set_scenario(s);
}

Power* start_power_service(Observed* seen) {
    Power* power = power_test_start_service();
    opal_pubsub_subscribe(power_get_pubsub(power), on_event, seen);
    return power;
}

TEST(PowerServiceEvents, FollowAScriptedBattery) {
    ASSERT_TRUE(sim_power_board_set_scenario("no-source"));
    set([](SimBq25798Scenario& s) {
        s.battery_mv = 3800;
        s.battery_ma = -300;
    });
    Observed seen;
    DeviceRunOptions options;
    options.time_limit_ms = 40000; // the script's 35.5 s and a little
    DeviceRun run = hal_run(
        SimMcuConfig{},
        [&] {
            Power* power = start_power_service(&seen);
            seen.ready.push_back(power_is_battery_ready(power));
            opal_delay_ms(1500);
            // Discharged to 3200 mV: the filtered voltage crosses 3300 mV after some polls.
            set([](SimBq25798Scenario& s) { s.battery_mv = 3200; });
            opal_delay_ms(30000);
            // Plugged in and charging.
            set([](SimBq25798Scenario& s) {
                s.vbus_mv = 5000;
                s.vbus_ma = 500;
                s.chg_stat = 3;
                s.battery_ma = 1000;
            });
            opal_delay_ms(1500);
            // Battery taken out.
            set([](SimBq25798Scenario& s) { s.battery_present = false; });
            opal_delay_ms(1500);
            seen.ready.push_back(power_is_battery_ready(power));
        },
        options);
    ASSERT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
    EXPECT_EQ(seen.ready, (std::vector<bool>{true, false}));
    // The record is made after the start-up presence event, so that one is
    // not seen here.
    std::vector<std::string> want = {
        "NormalStop",
        "LowStart", // filtered voltage below 3300 mV
        "Usb",      // the charger's interrupt on VBUS
        "Charging", // charge status fast
        "LowStop",
        "NormalStart", // charging is always Normal
        "NotPresent",
    };
    EXPECT_EQ(seen.events, want) << run.log;
    // The percentage moves while the filtered voltage falls.
    EXPECT_GE(seen.charge_updates, 10u);
}

} // namespace
