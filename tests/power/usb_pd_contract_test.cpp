// PD contracts on the virtual device in virtual time: the power service and
// its sink on UCPD1 with the GPDMA channels, against the USB-C source model
// on the CC lines. Contracts with each source profile and plug orientation,
// the PPS keep-alive, recovery after a hard reset from the source, the
// fall-back to Type-C current, and the sink capabilities the source asks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "sim/models/usbc_source/sim_power_board.h"
#include "sim/models/usbc_source/sim_ucpd.h"
#include "sim/models/usbc_source/sim_usbc_source.h"
#include "tests/power/power_service_fixture.h"

namespace {

using Reports = std::vector<std::string>;

// Request data objects the sink put on the wire, with the time each ended.
struct SentRequest {
    uint32_t at_ms;
    uint32_t rdo;
};

std::vector<SentRequest> requests(const std::vector<SimUcpdSent>& sent) {
    std::vector<SentRequest> out;
    for (const SimUcpdSent& s : sent) {
        if (s.hard_reset || s.packet.size() != 6) continue;
        const uint16_t header = (uint16_t)(s.packet[0] | (s.packet[1] << 8));
        if ((header & 0x1F) != 2 || ((header >> 12) & 7) != 1) continue;
        const uint32_t rdo = s.packet[2] | (s.packet[3] << 8) | (s.packet[4] << 16) | ((uint32_t)s.packet[5] << 24);
        out.push_back({(uint32_t)(s.at_ns / 1000000), rdo});
    }
    return out;
}

// Runs the service for `ms` of virtual time with the charger fast charging
// (so the sink starts at the first poll); `attach` sets the source up
// before the service starts, `later` runs at `later_ms`.
DeviceRun run_power(
    uint32_t ms, std::function<void()> attach, uint32_t later_ms = 0, std::function<void()> later = {}) {
    power_test_charge_fast();
    DeviceRunOptions options;
    options.time_limit_ms = ms + 100;
    return hal_run(
        SimMcuConfig{},
        [&] {
            attach();
            power_test_start_service();
            if (later) {
                opal_delay_ms(later_ms - power_test_now_ms());
                later();
            }
            opal_delay_ms(ms - power_test_now_ms());
        },
        options);
}

void expect_clean(const DeviceRun& run) {
    EXPECT_FALSE(run.crashed) << run.crash_message << "\n" << run.log;
    EXPECT_EQ(run.outcome, "time limit") << run.crash_message; // a model fault ends the run early
}

struct ProfileCase {
    const char* name;
    SimUsbcProfile profile;
    uint8_t orientation;
    Reports reports;      // what the sink reported to the service, in order
    uint32_t contract_mv; // VBUS the source ends with
    uint8_t pdo_position; // of the source's contract, 0 for none
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class UsbPdContract : public testing::TestWithParam<ProfileCase> {};

TEST_P(UsbPdContract, IsNegotiatedWithEachSourceProfile) {
    const ProfileCase& c = GetParam();
    DeviceRun run =
        run_power(4000, [&] { sim_usbc_source_set_profile(c.profile, c.orientation, power_test_now_ms()); });
    expect_clean(run);
    EXPECT_EQ(power_test_pd_reports(run.log), c.reports) << run.log;
    SimUsbcContract contract = sim_usbc_source_contract();
    EXPECT_EQ(contract.voltage_mv, c.contract_mv);
    EXPECT_EQ(contract.pdo_position, c.pdo_position);
    EXPECT_FALSE(contract.pps);
    EXPECT_EQ(power_test_count(run.log, "HRST"), 0u) << run.log;
}

INSTANTIATE_TEST_SUITE_P(Profiles, UsbPdContract,
    testing::Values(
        // Type-C current at attach, 5 V from the first PDO, then 9 V on the service's request.
        ProfileCase{"NineVoltAndPpsOnCc1", SimUsbcProfile::NineVoltAndPps, 1,
            {"5.000V 3.000A", "5.000V 3.000A", "9.000V 3.000A"}, 9000, 2},
        ProfileCase{"NineVoltAndPpsOnCc2", SimUsbcProfile::NineVoltAndPps, 2,
            {"5.000V 3.000A", "5.000V 3.000A", "9.000V 3.000A"}, 9000, 2},
        // A single capability: the 5 V contract stays.
        ProfileCase{"FiveVoltOnly", SimUsbcProfile::FiveVoltOnly, 1, {"5.000V 3.000A", "5.000V 3.000A"}, 5000, 1},
        // Rp at 3 A without PD: Type-C current alone.
        ProfileCase{"TypeCOnly", SimUsbcProfile::TypeCOnly, 1, {"5.000V 3.000A"}, 5000, 0},
        // Nothing attached: default USB current, and start-up does not wait for a source.
        ProfileCase{"NoSource", SimUsbcProfile::None, 1, {"5.000V 0.500A"}, 0, 0}),
    [](const testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

// A source with 5 V and a PPS range only: the service's 9 V request lands in
// the PPS range, which the sink must refresh within the source's 15 s.
TEST(UsbPdPps, ContractIsRefreshedEveryTenSeconds) {
    DeviceRun run = run_power(46000, [] {
        sim_usbc_source_set_pdos({0x0001912C, 0xC0DC213C}, 3, 1, power_test_now_ms());
    });
    expect_clean(run);
    EXPECT_EQ(power_test_pd_reports(run.log), (Reports{"5.000V 3.000A", "5.000V 3.000A", "9.000V 3.000A"}));
    SimUsbcContract contract = sim_usbc_source_contract();
    EXPECT_TRUE(contract.pps);
    EXPECT_EQ(contract.voltage_mv, 9000u);
    EXPECT_EQ(sim_usbc_source_hard_resets(), 1u); // the sink's own at start, none for a lapsed contract
    std::vector<SentRequest> sent = requests(sim_ucpd_take_sent());
    // The fixed 5 V request, the PPS request and its refreshes: PDO 2,
    // 9000 mV / 20 mV = 450 in bits 9-20, 3000 mA / 50 mA = 60 in bits 0-6.
    ASSERT_GE(sent.size(), 6u);
    const uint32_t pps_rdo = (2u << 28) | (1u << 25) | (1u << 24) | (450u << 9) | 60u;
    EXPECT_EQ(sent[0].rdo >> 28, 1u);
    for (size_t i = 1; i < sent.size(); i++) {
        EXPECT_EQ(sent[i].rdo, pps_rdo) << i;
        if (i >= 2) {
            EXPECT_NEAR((double)(sent[i].at_ms - sent[i - 1].at_ms), 10000.0, 5.0) << i;
        }
    }
    EXPECT_GE(sent.back().at_ms, 40000u);
}

TEST(UsbPdHardReset, FromTheSourceRestartsNegotiationFromFiveVolts) {
    DeviceRun run = run_power(
        7000, [] { sim_usbc_source_set_profile(SimUsbcProfile::NineVoltAndPps, 1, power_test_now_ms()); }, 3500,
        [] {
            ASSERT_EQ(sim_usbc_source_contract().voltage_mv, 9000u);
            sim_usbc_source_force_hard_reset();
        });
    expect_clean(run);
    EXPECT_EQ(power_test_count(run.log, "HRST"), 1u) << run.log;
    // The sink forgets the contract without a report; the source's new
    // capabilities bring 5 V and then 9 V again.
    EXPECT_EQ(power_test_pd_reports(run.log),
        (Reports{"5.000V 3.000A", "5.000V 3.000A", "9.000V 3.000A", "5.000V 3.000A", "9.000V 3.000A"}));
    EXPECT_EQ(sim_usbc_source_contract().voltage_mv, 9000u);
}

// A source that acknowledges requests but never accepts them resets the
// link three times; the sink then stays on Type-C current until the plug
// is turned round.
TEST(UsbPdHardReset, ThirdInARowFallsBackToTypeCCurrentUntilTheLineChanges) {
    DeviceRun run = run_power(
        12000,
        [] {
            sim_usbc_source_set_profile(SimUsbcProfile::NineVoltAndPps, 1, power_test_now_ms());
            sim_usbc_source_set_mute(true);
        },
        6000,
        [] {
            sim_usbc_source_set_mute(false);
            sim_usbc_source_detach();
            opal_delay_ms(1000);
            sim_usbc_source_set_profile(SimUsbcProfile::NineVoltAndPps, 2, power_test_now_ms());
        });
    expect_clean(run);
    EXPECT_EQ(power_test_count(run.log, "Fallback to passive mode"), 1u) << run.log;
    EXPECT_EQ(power_test_count(run.log, "HRST"), 3u) << run.log;
    EXPECT_EQ(power_test_pd_reports(run.log), (Reports{"5.000V 3.000A", "5.000V 3.000A", // attach, fall-back
                                                  "5.000V 0.500A",                       // unplugged
                                                  "5.000V 3.000A", "5.000V 3.000A", "9.000V 3.000A"}))
        << run.log;
    EXPECT_EQ(sim_usbc_source_contract().voltage_mv, 9000u);
}

TEST(UsbPdSinkCapabilities, AreTwoFixedThreeAmpPdos) {
    DeviceRun run = run_power(
        4000, [] { sim_usbc_source_set_profile(SimUsbcProfile::FiveVoltOnly, 1, power_test_now_ms()); }, 3000,
        [] { sim_usbc_source_ask_sink_capabilities(); });
    expect_clean(run);
    EXPECT_EQ(sim_usbc_source_last_sink_capabilities(), (std::vector<uint32_t>{0x0401912C, 0x0402D12C}));
    EXPECT_EQ(sim_usbc_source_contract().voltage_mv, 5000u);
}

} // namespace
