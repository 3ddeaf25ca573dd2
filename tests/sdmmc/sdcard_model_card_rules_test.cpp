// The card model where the driver depends on a real card's behaviour: an
// MMC SWITCH refused in the status of the next command, the card clock
// checked against the card's bus mode (a model warning, the run goes on),
// busy on DAT0 while the card programs, the 1.8 V answer of a UHS card, and
// a multi-block run past the card's end.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "tests/core/device_fixture.h"
#include "opal_hal/opal_hal_bus.h"
#include "opal_hal/opal_hal_sdmmc.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/sdmmc.h"
#include "sim/models/mcu/sim_mcu.h"
#include "tests/sdmmc/sdmmc_fixture.h"

namespace {

constexpr uint32_t kMmcRca = 2u << 16; // the address the driver gives an MMC device
constexpr uint32_t kSwitchError = 1u << 7;
constexpr uint32_t kOutOfRange = 1u << 31;
constexpr uint32_t kResponseFlags = SDMMC_STA_CMDREND | SDMMC_STA_CTIMEOUT | SDMMC_STA_CCRCFAIL | SDMMC_STA_CMDSENT;

// Sends a command and returns as soon as the controller has its response.
uint32_t command(uint32_t index, uint32_t argument, uint32_t response = SDMMC_CMD_WAITRESP_SHORT) {
    SDMMC1->ICR = SDMMC_ICR_STATIC_FLAGS;
    SDMMC1->ARG = argument;
    SDMMC1->CMD = index | response | SDMMC_CMD_CPSMEN;
    while (!(SDMMC1->STA & kResponseFlags)) {}
    return SDMMC1->RESP1;
}

struct SwitchCase {
    const char* name;
    uint32_t argument;
    bool refused;
};

// EXT_CSD writes: HS_TIMING, a byte the device does not let the host write,
// a "set bits" access, a bus width code that does not exist.
const SwitchCase kSwitchCases[] = {
    {"HsTiming", 0x03B90100u, false},
    {"UnknownIndex", 0x03640100u, true},
    {"SetBitsAccess", 0x01B70100u, true},
    {"BusWidthCode7", 0x03B70700u, true},
};

class MmcSwitch : public testing::TestWithParam<SwitchCase> {};

TEST_P(MmcSwitch, ARefusedSwitchShowsInTheNextStatusNotInItsResponse) {
    const SwitchCase& c = GetParam();
    const SimSdCardConfig card = sd_card(SimSdCardMmcHigh);
    uint32_t switch_status = 0, next_status = 0, later_status = 0;
    const DeviceRun run = sd_run(&card, [&] {
        ASSERT_TRUE(opal_hal_sdmmc_init_card());
        switch_status = command(6, c.argument);
        opal_delay_ms(1); // the switch's busy time
        next_status = command(13, kMmcRca);
        later_status = command(13, kMmcRca);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_EQ(switch_status & kSwitchError, 0u);
    EXPECT_EQ((next_status & kSwitchError) != 0, c.refused);
    EXPECT_EQ(later_status & kSwitchError, 0u) << "SWITCH_ERROR is cleared once read";
}

INSTANTIATE_TEST_SUITE_P(Arguments, MmcSwitch, testing::ValuesIn(kSwitchCases),
    [](const testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

struct ClockCase {
    const char* name;
    SimSdCardKind kind;
    uint8_t uhs_speed_grade;
    uint32_t divider;    // CLKDIV set after bring-up; 0: the driver's own
    const char* warning; // empty: none
};

// After bring-up the driver keeps every SD card within default speed (20 MHz
// from the 160 MHz kernel clock; it sends no speed switch, whatever the
// card's speed class) and runs MMC at 40 MHz in high speed: no warning. A
// clock set above the card's bus mode is warned about once, and the card
// goes on.
const ClockCase kClockCases[] = {
    {"HighCapacity", SimSdCardSdhc, 0, 0, ""},
    {"UhsGraded", SimSdCardSdhc, 1, 0, ""},
    {"StandardCapacity", SimSdCardSdsc, 0, 0, ""},
    {"MmcHighSpeed", SimSdCardMmcHigh, 0, 0, ""},
    {"HighCapacityAt80MHz", SimSdCardSdhc, 0, 1,
        "SDMMC1: card clock 80.00 MHz in default speed (no speed switch, 3.3 V signalling), where the card takes at "
        "most 25.0 MHz"},
    {"StandardCapacityAt26MHz", SimSdCardSdsc, 0, 3, "SDMMC1: card clock 26.67 MHz in default speed"},
};

class CardClock : public testing::TestWithParam<ClockCase> {};

TEST_P(CardClock, AboveTheBusModeIsAModelWarningAndTheCardGoesOn) {
    const ClockCase& c = GetParam();
    SimSdCardConfig card = sd_card(c.kind);
    card.uhs_speed_grade = c.uhs_speed_grade;
    std::vector<std::string> warnings;
    bool read = false;
    const DeviceRun run = sd_run(&card, [&] {
        ASSERT_TRUE(opal_hal_sdmmc_init_card());
        if (c.divider != 0) {
            SDMMC1->CLKCR = (SDMMC1->CLKCR & ~SDMMC_CLKCR_CLKDIV_Msk) | c.divider;
        }
        static uint32_t buffer[128];
        read = opal_hal_sdmmc_read_blocks(reinterpret_cast<uint8_t*>(buffer), 0, 1, 10000);
        warnings = sim_mcu_warnings();
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_TRUE(read);
    if (c.warning[0] == 0) {
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
        ASSERT_EQ(warnings.size(), 1u) << "once per clock and mode";
        EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
    }
    // The firmware's log does not carry the model's warnings.
    EXPECT_EQ(run.log.find("card clock"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cards, CardClock, testing::ValuesIn(kClockCases),
    [](const testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

// A single written block: the data path ends once the card has programmed
// it, so the driver's first status request already finds the transfer state.
TEST(CardBusy, ASingleBlockWriteEndsWhenTheCardHasProgrammed) {
    const SimSdCardConfig card = sd_card(SimSdCardSdhc);
    std::vector<std::string> commands;
    uint64_t took_ns = 0;
    bool written = false;
    const DeviceRun run = sd_run(&card, [&] {
        ASSERT_TRUE(opal_hal_sdmmc_init_card());
        static uint32_t buffer[128] = {1, 2, 3};
        sim_sdcard_take_commands();
        const uint64_t start = device_now_ns();
        written = opal_hal_sdmmc_write_blocks(reinterpret_cast<const uint8_t*>(buffer), 5, 1, 10000);
        took_ns = device_now_ns() - start;
        commands = sd_command_names(sim_sdcard_take_commands());
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_TRUE(written);
    EXPECT_EQ(commands, (std::vector<std::string>{"24", "13"}));
    EXPECT_GE(took_ns, 200000u) << "the card's programming time is part of the write";
}

// After an R1b response the controller sees the card busy on DAT0 until it
// has carried the command out; the end raises BUSYD0END.
TEST(CardBusy, Dat0IsBusyAfterAnR1bResponseUntilTheCardIsDone) {
    const SimSdCardConfig card = sd_card(SimSdCardMmcHigh);
    uint32_t at_response = 0, later = 0, state_busy = 0, state_after = 0;
    const DeviceRun run = sd_run(&card, [&] {
        ASSERT_TRUE(opal_hal_sdmmc_init_card());
        command(6, 0x03B90100u); // HS_TIMING 1 again: an R1b command
        at_response = SDMMC1->STA;
        state_busy = (command(13, kMmcRca) >> 9) & 0xFu;
        opal_delay_ms(1);
        later = SDMMC1->STA;
        state_after = (command(13, kMmcRca) >> 9) & 0xFu;
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_TRUE(at_response & SDMMC_STA_BUSYD0);
    EXPECT_FALSE(at_response & SDMMC_STA_BUSYD0END);
    EXPECT_EQ(state_busy, 7u) << "programming";
    EXPECT_FALSE(later & SDMMC_STA_BUSYD0);
    EXPECT_TRUE(later & SDMMC_STA_BUSYD0END);
    EXPECT_EQ(state_after, 4u) << "transfer";
}

// ACMD41 with S18R (as the driver sends it): a UHS-graded card says it
// could switch to 1.8 V (S18A), a card without a UHS grade does not.
class CardVoltage : public testing::TestWithParam<uint8_t> {};

TEST_P(CardVoltage, AUhsCardAnswersTheOneEightVoltRequest) {
    SimSdCardConfig card = sd_card(SimSdCardSdhc);
    card.uhs_speed_grade = GetParam();
    uint32_t ocr = 0;
    const DeviceRun run = sd_run(&card, [&] {
        RCC->CCIPR2 |= RCC_CCIPR2_SDMMCSEL;
        opal_hal_bus_enable(OpalHalBusSDMMC1);
        SDMMC1->CLKCR = 200; // 400 kHz
        SDMMC1->POWER = SDMMC_POWER_PWRCTRL_ON;
        opal_delay_ms(1);
        command(0, 0, SDMMC_CMD_WAITRESP_NONE);
        command(8, 0x1AAu);
        for (int tries = 0; tries < 100 && !(ocr & (1u << 31)); tries++) {
            command(55, 0);
            ocr = command(41, 0xC1100000u, SDMMC_CMD_WAITRESP_SHORT_NOCRC);
            opal_delay_ms(1);
        }
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    ASSERT_TRUE(ocr & (1u << 31)) << "powered up";
    EXPECT_EQ((ocr & (1u << 24)) != 0, GetParam() != 0);
}

INSTANTIATE_TEST_SUITE_P(Grades, CardVoltage, testing::Values(uint8_t(0), uint8_t(1)),
    [](const testing::TestParamInfo<uint8_t>& info) { return info.param ? "Uhs" : "NoUhsGrade"; });

// An open-ended multi-block run from the second-last block of an 8 MiB card
// (16384 blocks): the card moves the two blocks up to its end, stops (the
// controller's data timeout ends the transfer) and reports OUT_OF_RANGE in
// the response to the stop command, not in the command's own response.
class MultiBlockPastTheEnd : public testing::TestWithParam<bool> {};

TEST_P(MultiBlockPastTheEnd, MovesTheBlocksUpToTheEndThenReportsOutOfRange) {
    const bool read = GetParam();
    const SimSdCardConfig card = sd_card(SimSdCardSdhc);
    constexpr uint32_t kLast = 16384;
    const std::vector<uint8_t> on_card = sd_pattern(kLast - 2, 2, 7);
    if (read) {
        std::fstream image(card.image_path, std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(std::streamoff(kLast - 2) * 512);
        image.write(reinterpret_cast<const char*>(on_card.data()), std::streamsize(on_card.size()));
    }
    static uint32_t buffer[4 * 128];
    const std::vector<uint8_t> sent = sd_pattern(kLast - 2, 4, 9);
    if (!read) memcpy(buffer, sent.data(), sent.size());
    uint32_t response = 0, sta = 0, stop = 0;
    const DeviceRun run = sd_run(&card, [&] {
        ASSERT_TRUE(opal_hal_sdmmc_init_card());
        SDMMC1->ICR = SDMMC_ICR_STATIC_FLAGS;
        SDMMC1->DTIMER = 5000000;
        SDMMC1->DLEN = 4 * 512;
        SDMMC1->DCTRL = (9u << SDMMC_DCTRL_DBLOCKSIZE_Pos) | (read ? SDMMC_DCTRL_DTDIR : 0u);
        SDMMC1->IDMABASER = bramble_sdmmc_idma_address(buffer);
        SDMMC1->IDMACTRL = SDMMC_IDMACTRL_IDMAEN;
        SDMMC1->ARG = kLast - 2;
        SDMMC1->CMD = (read ? 18u : 25u) | SDMMC_CMD_WAITRESP_SHORT | SDMMC_CMD_CPSMEN | SDMMC_CMD_CMDTRANS;
        while (!(SDMMC1->STA & kResponseFlags)) {}
        response = SDMMC1->RESP1;
        opal_delay_ms(300); // the data timeout: 5000000 clocks at 20 MHz
        sta = SDMMC1->STA;
        SDMMC1->IDMACTRL = 0;
        stop = command(12, 0);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_EQ(response & kOutOfRange, 0u);
    EXPECT_TRUE(sta & SDMMC_STA_DTIMEOUT);
    EXPECT_FALSE(sta & SDMMC_STA_DATAEND);
    EXPECT_TRUE(stop & kOutOfRange);
    if (read) {
        EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer) + 1024),
            on_card);
    } else {
        EXPECT_EQ(sd_image_bytes(card.image_path, uint64_t(kLast - 2) * 512, 1024),
            std::vector<uint8_t>(sent.begin(), sent.begin() + 1024));
        EXPECT_EQ(std::filesystem::file_size(card.image_path), 8u << 20) << "the image does not grow";
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, MultiBlockPastTheEnd, testing::Bool(),
    [](const testing::TestParamInfo<bool>& info) { return info.param ? "Read" : "Write"; });

} // namespace
