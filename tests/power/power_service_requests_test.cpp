// Requests to the power service and what the board does with them: the six
// reboot modes, each ending the run (or not) as the hardware would, and a
// charger that stops answering and comes back, logged once each way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "sim/models/bq25798/sim_bq25798.h"
#include "sim/models/siwx917/siwx917_usart_host.h"
#include "sim/models/usbc_source/sim_power_board.h"
#include "tests/power/power_service_fixture.h"

namespace {

struct RebootCase {
    const char* name;
    PowerRebootMode mode;
    const char* outcome;      // how the run ends
    bool returns;             // the request comes back to the caller
    bool chip_reset;          // the SiWx917 was released from reset after the request
    bool chip_in_bootloader;  // and started its ROM bootloader
    bool charger_power_reset; // the charger's power switch was set to system reset
};

const RebootCase kRebootCases[] = {
    {"Hardware", PowerRebootHardware, "power cycle", false, false, false, true},
    {"Normal", PowerRebootNormal, "reset", false, true, false, false},
    {"NormalU5", PowerRebootNormalU5, "reset", false, false, false, false},
    {"Normal917", PowerRebootNormal917, "time limit", true, true, false, false},
    {"DfuU5", PowerRebootDfuU5, "dfu", false, false, false, false},
    {"Dfu917", PowerRebootDfu917, "time limit", true, true, true, false},
};

class PowerReboot : public testing::TestWithParam<RebootCase> {};

TEST_P(PowerReboot, EndsTheRunAsTheHardwareWould) {
    const RebootCase& c = GetParam();
    ASSERT_TRUE(sim_power_board_set_scenario("no-source"));
    Siwx917BootloaderHost chip;
    Siwx917UsartHost wires(chip);
    uint32_t starts_before = 0;
    bool returned = false;
    std::vector<SimBq25798Write> writes;
    DeviceRunOptions options;
    options.time_limit_ms = 3000;
    const DeviceRun run = hal_run(
        SimMcuConfig{},
        [&] {
            Power* power = power_test_start_service();
            opal_delay_ms(1500); // past the first poll
            starts_before = chip.starts();
            sim_bq25798_take_writes();
            power_reboot(power, c.mode);
            returned = true;
        },
        options);
    EXPECT_EQ(run.outcome, c.outcome) << run.crash_message << "\n" << run.log;
    EXPECT_EQ(returned, c.returns);
    EXPECT_EQ(chip.starts() > starts_before, c.chip_reset);
    if (c.chip_reset) {
        EXPECT_EQ(chip.started_in_bootloader(), c.chip_in_bootloader);
    }
    bool power_reset = false;
    for (const SimBq25798Write& w : sim_bq25798_take_writes()) {
        if (w.reg == 0x11 && (w.value & 0x06) == 0x06) power_reset = true;
    }
    EXPECT_EQ(power_reset, c.charger_power_reset);
    if (c.charger_power_reset) {
        // The system power goes within the 100 ms the service waits for it.
        EXPECT_EQ(run.log.find("Should never happen"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerReboot, testing::ValuesIn(kRebootCases),
    [](const testing::TestParamInfo<RebootCase>& info) { return std::string(info.param.name); });

// A charger that stops answering is logged once when it goes and once when
// it comes back, however many polls it misses; it is asked again quietly.
struct ChargerCase {
    const char* name;
    bool answers_at_start;
    uint32_t silent_from_ms; // 0: as at the start
    uint32_t back_at_ms;
    size_t identity_lines; // "ret: ... pn: ... rev: ..."
    size_t absent_lines;   // "Charger is absent" (at start)
    size_t lost_lines;     // "Charger is not answering"
    size_t ready_lines;    // "Charger is ready"
};

const ChargerCase kChargerCases[] = {
    {"LostForEightPollsAndBack", true, 2500, 10500, 1, 0, 1, 2},
    {"AbsentAtStartThenAnswers", false, 0, 8500, 1, 1, 0, 1},
};

class PowerChargerLoss : public testing::TestWithParam<ChargerCase> {};

TEST_P(PowerChargerLoss, LogsTheLossAndTheReturnOnce) {
    const ChargerCase& c = GetParam();
    ASSERT_TRUE(sim_power_board_set_scenario("no-source"));
    SimBq25798Scenario s = sim_bq25798_scenario();
    s.answers = c.answers_at_start;
    sim_bq25798_set_scenario(s);
    DeviceRunOptions options;
    options.time_limit_ms = c.back_at_ms + 4000;
    const DeviceRun run = hal_run(
        SimMcuConfig{},
        [&] {
            power_test_start_service();
            if (c.silent_from_ms) {
                opal_delay_ms(c.silent_from_ms - power_test_now_ms());
                SimBq25798Scenario now = sim_bq25798_scenario();
                now.answers = false;
                sim_bq25798_set_scenario(now);
            }
            opal_delay_ms(c.back_at_ms - power_test_now_ms());
            SimBq25798Scenario now = sim_bq25798_scenario();
            now.answers = true;
            sim_bq25798_set_scenario(now);
            opal_delay_ms(3000);
        },
        options);
    ASSERT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
    EXPECT_EQ(power_test_count(run.log, "[bq25798]"), c.identity_lines) << run.log;
    EXPECT_EQ(power_test_count(run.log, "Charger is absent"), c.absent_lines) << run.log;
    EXPECT_EQ(power_test_count(run.log, "Charger is not answering"), c.lost_lines) << run.log;
    EXPECT_EQ(power_test_count(run.log, "Charger is ready"), c.ready_lines) << run.log;
    // Back: configured again, the ADC running.
    EXPECT_EQ(sim_bq25798_register(0x2E) & 0x80, 0x80);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerChargerLoss, testing::ValuesIn(kChargerCases),
    [](const testing::TestParamInfo<ChargerCase>& info) { return std::string(info.param.name); });

} // namespace
