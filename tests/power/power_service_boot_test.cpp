// The power service in the whole image on the virtual device: start-up with
// each charger and source scenario, the charger poll, PD negotiation once the
// charger fast-charges, and a charger that does not answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/models/bq25798/sim_bq25798.h"
#include "sim/models/usbc_source/sim_power_board.h"
#include "tests/core/device_fixture.h"

namespace {

// Index of `line` in the log after `from`, or npos.
size_t find_after(const std::string& log, const std::string& line, size_t from = 0) { return log.find(line, from); }

struct BootCase {
    const char* name;
    const char* scenario;
    uint8_t chg_stat;
    uint32_t run_ms;
    std::vector<std::string> in_order; // log texts expected in this order
    std::vector<std::string> absent;
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class PowerServiceBoot : public testing::TestWithParam<BootCase> {};

TEST_P(PowerServiceBoot, StartsAndNegotiatesAsTheScenarioSays) {
    const BootCase& c = GetParam();
    ASSERT_TRUE(sim_power_board_set_scenario(c.scenario));
    SimBq25798Scenario s = sim_bq25798_scenario();
    s.chg_stat = c.chg_stat;
    if (c.chg_stat) s.battery_ma = 1000;
    sim_bq25798_set_scenario(s);
    DeviceRun run = run_image(c.run_ms);
    ASSERT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
    EXPECT_EQ(run.outcome, "time limit") << run.crash_message;
    size_t at = 0;
    for (const std::string& line : c.in_order) {
        size_t next = find_after(run.log, line, at);
        ASSERT_NE(next, std::string::npos) << "missing after position " << at << ": " << line << "\n" << run.log;
        at = next + 1;
    }
    for (const std::string& line : c.absent) EXPECT_EQ(run.log.find(line), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerServiceBoot,
    testing::Values(BootCase{"NoSource", "no-source", 0, 3000,
                        {"[Power] \x1b[0mConfiguring interrupt source", "Initializing charger", "Charger is ready",
                            "Battery is present", "Running event loop", "Startup complete"},
                        {"Initializing USB PD", "Charger is absent"}},
        BootCase{"NoBattery", "no-source,no-battery", 0, 3000,
            {"Charger is ready", "Battery is not present", "Startup complete"}, {"Battery is present"}},
        BootCase{"ChargerSilent", "charger-silent", 0, 3000,
            // Asked again at every poll (quietly), and never a crash.
            {"ret: 0 pn", "Charger is absent", "Battery is not present", "Running event loop", "Startup complete"},
            {"Charger is ready"}},
        BootCase{"FiveVoltSource", "5v", 3, 4000,
            {"Startup complete", "Initializing USB PD", "USB PD Mode: 5.000V 3.000A", "PD Capabilities: 1",
                "[1] fixed 5.000V 3.000A"},
            {"USB PD Mode: 9.000V"}},
        BootCase{"NineVoltAndPpsSource", "9v-pps", 3, 4000,
            {"Initializing USB PD", "USB PD Mode: 5.000V 3.000A", "PD Capabilities: 3 (default 3.000A)",
                "[3] PPS 3.300-11.000V 3.000A", "USB PD Mode: 9.000V 3.000A"},
            {"HRST"}},
        BootCase{"PreChargeWaitsForPd", "9v-pps", 2, 4000, {"Startup complete"}, {"Initializing USB PD"}}),
    [](const testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

} // namespace
