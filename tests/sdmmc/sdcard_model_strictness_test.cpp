// The SDMMC1 and card model is stricter than the device: misuse the device
// would answer with silence or garbage is reported.

#include <gtest/gtest.h>

#include <string>

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_bus.h"
#include "opal_hal/opal_hal_sdmmc.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/sdmmc.h"
#include "tests/sdmmc/sdmmc_fixture.h"

namespace {

// CMD13 takes the address in the upper half of its argument, hence the shift: 0x59B4 becomes
// 0x59B40000.
constexpr uint32_t kRca = 0x59B4u << 16; // the address the model's SD card publishes

// Waits a fixed 1 ms instead of polling for a response flag, so it also returns when the card
// refuses the command or stays silent. It leaves old status flags standing: a caller that reads
// STA after several commands clears them through ICR in between. ARG is written first because the
// CMD write with CPSMEN starts the command.
void command(uint32_t index, uint32_t argument, uint32_t response, uint32_t extra = 0) {
    SDMMC1->ARG = argument;
    SDMMC1->CMD = index | response | SDMMC_CMD_CPSMEN | extra;
    opal_delay_ms(1);
}

// Returns without waiting for the card's power-up clocks. A caller that wants its first command
// accepted delays 1 ms first, which is 400 clocks at 400 kHz against the 74 needed.
void clock_and_power() {
    RCC->CCIPR2 |= RCC_CCIPR2_SDMMCSEL;
    opal_hal_bus_enable(OpalHalBusSDMMC1);
    // The divider counts in steps of two: 160 MHz / (2 * 200) = 400 kHz.
    SDMMC1->CLKCR = 200; // 400 kHz
    SDMMC1->POWER = SDMMC_POWER_PWRCTRL_ON;
}

// The misuse is a plain function pointer, so its lambda cannot capture anything. The report is
// matched as a substring of the collected faults.
struct MisuseCase {
    const char* name;
    bool card_up; // the driver brought the card up first
    void (*misuse)();
    const char* report;
};

class SdCardModelReports : public testing::TestWithParam<MisuseCase> {};

INSTANTIATE_TEST_SUITE_P(Misuse, SdCardModelReports,
    testing::Values(MisuseCase{"AccessWithTheBusClockOff", false, [] { SDMMC1->POWER = SDMMC_POWER_PWRCTRL_ON; },
                        "accessed with the bus clock off"},
        MisuseCase{"CommandWithThePeripheralOff", false,
            [] {
                // Both clocks run and only POWER is left untouched, so the report is about the
                // power state and not about the bus clock.
                RCC->CCIPR2 |= RCC_CCIPR2_SDMMCSEL;
                opal_hal_bus_enable(OpalHalBusSDMMC1);
                command(0, 0, SDMMC_CMD_WAITRESP_NONE);
            },
            "CMD0 sent with the controller powered off"},
        MisuseCase{"CommandBeforeThePowerUpClocks", false,
            [] {
                clock_and_power();
                SDMMC1->CMD = 0 | SDMMC_CMD_CPSMEN;
            },
            "before the card had its 74 power-up clocks"},
        MisuseCase{"CommandWhileAnotherIsInProgress", false,
            [] {
                clock_and_power();
                opal_delay_ms(1);
                // Written directly, because the 1 ms wait in command() would let the first CMD0
                // finish before the second one starts.
                SDMMC1->CMD = 0 | SDMMC_CMD_CPSMEN;
                SDMMC1->CMD = 0 | SDMMC_CMD_CPSMEN;
            },
            "CMD0 sent while CMD0 is still in progress"},
        MisuseCase{"CommandTheCardRefusesInItsState", true, [] { command(2, 0, SDMMC_CMD_WAITRESP_LONG); },
            "CMD2 refused in the transfer state"},
        MisuseCase{"LongResponseWaitedForAShortOne", true, [] { command(13, kRca, SDMMC_CMD_WAITRESP_LONG); },
            "CMD13 answers with an R1 response; the controller waits for a long response"},
        MisuseCase{"ReadWithoutTheDataPath", true, [] { command(17, 0, SDMMC_CMD_WAITRESP_SHORT); },
            "CMD17 moves data but the data path was not started"},
        MisuseCase{"ReadWithTheWrongBlockSize", true,
            [] {
                SDMMC1->DLEN = 512;
                // The field is a power of two: 10 selects 1024-byte blocks, where 9 would match
                // the card's 512.
                SDMMC1->DCTRL = (10u << SDMMC_DCTRL_DBLOCKSIZE_Pos) | SDMMC_DCTRL_DTDIR;
                command(17, 0, SDMMC_CMD_WAITRESP_SHORT, SDMMC_CMD_CMDTRANS);
            },
            "CMD17 moves 512-byte blocks, the data path is set for 1024"},
        MisuseCase{"DmaToAnAddressNobodyGave", true,
            [] {
                SDMMC1->DTIMER = 5000000;
                SDMMC1->DLEN = 512;
                SDMMC1->DCTRL = (9u << SDMMC_DCTRL_DBLOCKSIZE_Pos) | SDMMC_DCTRL_DTDIR;
                // The low two bits are clear, so alignment is not what is wrong here; the value
                // simply did not come from bramble_sdmmc_idma_address().
                SDMMC1->IDMABASER = 0x00001230u;
                SDMMC1->IDMACTRL = SDMMC_IDMACTRL_IDMAEN;
                command(17, 0, SDMMC_CMD_WAITRESP_SHORT, SDMMC_CMD_CMDTRANS);
            },
            "internal DMA base address 0x00001230 is not a known word-aligned buffer"},
        MisuseCase{"DataLengthChangedDuringATransfer", true,
            [] {
                // Static because the transfer is still running when the lambda returns.
                static uint32_t buffer[4 * 128];
                SDMMC1->DTIMER = 5000000;
                SDMMC1->DLEN = 4 * 512;
                SDMMC1->DCTRL = (9u << SDMMC_DCTRL_DBLOCKSIZE_Pos) | SDMMC_DCTRL_DTDIR;
                SDMMC1->IDMABASER = bramble_sdmmc_idma_address(buffer);
                SDMMC1->IDMACTRL = SDMMC_IDMACTRL_IDMAEN;
                SDMMC1->ARG = 0;
                SDMMC1->CMD = 18 | SDMMC_CMD_WAITRESP_SHORT | SDMMC_CMD_CPSMEN | SDMMC_CMD_CMDTRANS;
                // The length must change only once the data path is active; written earlier, it
                // would be ordinary setup. For the same reason CMD18 does not go through
                // command(), whose delay could outlast the transfer.
                while (!(SDMMC1->STA & SDMMC_STA_DPSMACT)) {}
                SDMMC1->DLEN = 512;
            },
            "data path register 0x28 changed during a transfer of CMD18"}),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

TEST_P(SdCardModelReports, MisuseTheDeviceWouldTolerate) {
    const MisuseCase c = GetParam();
    const SimSdCardConfig card = sd_card(SimSdCardSdhc);
    std::string faults;
    const DeviceRun run = sd_run(&card, [&] {
        if (c.card_up) {
            ASSERT_TRUE(opal_hal_sdmmc_init_card());
        }
        // Collecting starts after the bring-up, so a fault the driver itself causes ends the run
        // instead of mixing with the expected report.
        sim_mcu_collect_faults(true);
        c.misuse();
        faults = sim_mcu_take_faults();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_NE(faults.find(c.report), std::string::npos) << faults;
}

// Without collecting, a report ends the run with the model-error outcome.
TEST(SdCardModelReports, AReportEndsTheRun) {
    const DeviceRun run = sd_run(nullptr, [] { SDMMC1->POWER = SDMMC_POWER_PWRCTRL_ON; });
    EXPECT_EQ(run.outcome, "model error") << run.log;
}

// The probes a driver has to make get the device's own answer, not a report.
TEST(SdCardModelProbes, CardsStaySilentOnTheOtherKindsCommands) {
    const SimSdCardConfig card = sd_card(SimSdCardSdscV1);
    std::string faults;
    uint32_t cmd1 = 0, cmd8 = 0;
    const DeviceRun run = sd_run(&card, [&] {
        sim_mcu_collect_faults(true);
        clock_and_power();
        opal_delay_ms(1);
        command(0, 0, SDMMC_CMD_WAITRESP_NONE);
        command(1, 0xC0FF8000u, SDMMC_CMD_WAITRESP_SHORT_NOCRC);
        cmd1 = SDMMC1->STA;
        // Clears the timeout CMD1 left behind; otherwise the CTIMEOUT check for CMD8 would pass on
        // the old flag.
        SDMMC1->ICR = SDMMC_ICR_STATIC_FLAGS;
        command(8, 0x1AA, SDMMC_CMD_WAITRESP_SHORT);
        cmd8 = SDMMC1->STA;
        faults = sim_mcu_take_faults();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(faults, "");
    EXPECT_TRUE(cmd1 & SDMMC_STA_CTIMEOUT);
    EXPECT_TRUE(cmd8 & SDMMC_STA_CTIMEOUT);
}

} // namespace
