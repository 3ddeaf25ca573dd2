// Bring-up of SD cards and MMC devices: probe order, the info record, the
// bus the card ends up on, and the cards the driver gives up on.

#include <gtest/gtest.h>

#include <cstring>

#include "opal_hal/opal_hal_sdmmc.h"
#include "tests/sdmmc/sdmmc_fixture.h"

namespace {

// kind and image_bytes describe the card put into the slot. The other fields are what must come
// out, partly from the driver's info record and partly from the card model.
struct BringUpCase {
    const char* name;
    SimSdCardKind kind;
    uint64_t image_bytes;
    OpalHalSdType type;
    OpalHalSdVersion version;
    // This is the speed in the driver's info record, not the clock in use: the SDHC rows expect
    // OpalHalSdSpeedHigh at 20 MHz, the MMC rows OpalHalSdSpeedNormal at 40 MHz.
    OpalHalSdSpeed speed;
    // Expected from the driver and from the model alike. 8 MiB / 512 = 16384; the 300 KiB tail of
    // SdhcWithATail would add 600 blocks but does not fill a 512 KiB unit, so that row stays at
    // 16384.
    uint32_t blocks;
    uint32_t card_clock_hz; // after bring-up, from the 160 MHz kernel clock: an SD card stays in default speed
};

class SdBringUp : public testing::TestWithParam<BringUpCase> {};

// Block counts are the image sizes in 512-byte blocks; an SDHC card counts
// whole 512 KiB units only.
INSTANTIATE_TEST_SUITE_P(Kinds, SdBringUp,
    testing::Values(BringUpCase{"Sdhc", SimSdCardSdhc, 8u << 20, OpalHalSdTypeHCXC, OpalHalSdVersion2,
                        OpalHalSdSpeedHigh, 16384, 20000000},
        BringUpCase{"SdhcWithATail", SimSdCardSdhc, (8u << 20) + 300 * 1024, OpalHalSdTypeHCXC, OpalHalSdVersion2,
            OpalHalSdSpeedHigh, 16384, 20000000},
        BringUpCase{"SdscVersion2", SimSdCardSdsc, 8u << 20, OpalHalSdTypeSC, OpalHalSdVersion2, OpalHalSdSpeedNormal,
            16384, 20000000},
        // No answer to CMD8: version 1, and standard capacity as OCR bit 30 stays clear.
        BringUpCase{"SdscVersion1", SimSdCardSdscV1, 4u << 20, OpalHalSdTypeSC, OpalHalSdVersion1, OpalHalSdSpeedNormal,
            8192, 20000000},
        BringUpCase{"MmcHighCapacity", SimSdCardMmcHigh, 8u << 20, OpalHalSdTypeMMCHighCapacity, OpalHalSdVersion1,
            OpalHalSdSpeedNormal, 16384, 40000000},
        BringUpCase{"MmcLowCapacity", SimSdCardMmcLow, 2u << 20, OpalHalSdTypeMMCLowCapacity, OpalHalSdVersion1,
            OpalHalSdSpeedNormal, 4096, 40000000}),
    [](const testing::TestParamInfo<BringUpCase>& info) { return std::string(info.param.name); });

// The body runs on the virtual device and copies its results into locals captured by reference;
// the comparisons follow once the run is over. up and alive start out false, so a body that did
// not get that far cannot pass.
TEST_P(SdBringUp, ReportsTheCardAndRunsItOnAFourBitBus) {
    const BringUpCase c = GetParam();
    const SimSdCardConfig card = sd_card(c.kind, c.image_bytes);
    bool up = false, alive = false;
    OpalHalSdInfo info{};
    uint32_t bus_width = 0, clock = 0, model_blocks = 0;
    const DeviceRun run = sd_run(&card, [&] {
        up = opal_hal_sdmmc_init_card();
        alive = opal_hal_sd_alive();
        opal_hal_sdmmc_get_card_info(&info);
        // Width, clock and block count come from the card model, which checks the bus really in
        // use independently of what the driver reports. They are read inside the body, while the
        // device is still running.
        bus_width = sim_sdcard_bus_width();
        clock = sim_sdcard_card_clock_hz();
        model_blocks = sim_sdcard_block_count();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    ASSERT_EQ(run.outcome, "idle") << run.log;
    ASSERT_TRUE(up) << run.log;
    EXPECT_TRUE(alive);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.speed, c.speed);
    EXPECT_EQ(info.logical_block_count, c.blocks);
    EXPECT_EQ(model_blocks, c.blocks);
    EXPECT_EQ(info.logical_block_size, 512u);
    EXPECT_EQ(bus_width, 4u);
    EXPECT_EQ(clock, c.card_clock_hz);
}

// Identity values set on the card model must come back through the driver's info record, split
// into fields.
TEST(SdBringUpInfo, DecodesTheIdentificationRegister) {
    SimSdCardConfig card = sd_card(SimSdCardSdhc);
    card.identity.manufacturer_id = 0x03;
    // The length of 3 takes in the terminating zero after the two letters; the product name below
    // likewise copies five letters and the zero.
    std::memcpy(card.identity.oem_id, "SD", 3);
    std::memcpy(card.identity.product_name, "SU08G", 6);
    // One byte carries both revision numbers: the high nibble 8 is the major and the low nibble 0
    // the minor, so 0x80 reads as 8.0.
    card.identity.revision = 0x80;
    // Four different bytes, so a serial number assembled in the wrong byte order would not compare
    // equal.
    card.identity.serial = 0xDEADBEEF;
    card.identity.year = 2019;
    card.identity.month = 11;
    OpalHalSdInfo info{};
    const DeviceRun run = sd_run(&card, [&] {
        // A failed ASSERT leaves just this lambda, not the test; the checks after the run would
        // then see the zeroed info and fail too.
        ASSERT_TRUE(opal_hal_sdmmc_init_card());
        opal_hal_sdmmc_get_card_info(&info);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(info.manufacturer_id, 0x03);
    EXPECT_STREQ(info.oem_id, "SD");
    EXPECT_STREQ(info.product_name, "SU08G");
    EXPECT_EQ(info.product_revision_major, 8);
    EXPECT_EQ(info.product_revision_minor, 0);
    EXPECT_EQ(info.product_serial_number, 0xDEADBEEFu);
    EXPECT_EQ(info.manufacturing_year, 2019);
    EXPECT_EQ(info.manufacturing_month, 11);
}

struct ProbeCase {
    const char* name;
    SimSdCardKind kind;
    // A prefix of the expected command sequence, in the notation of sd_command_names: "55"
    // announces an application command and "A41" is the one that follows it.
    std::vector<std::string> first_commands;
};

class SdProbeOrder : public testing::TestWithParam<ProbeCase> {};

// The MMC probe comes first; an SD card does not answer CMD1 and the SD
// path starts over with CMD0.
INSTANTIATE_TEST_SUITE_P(Kinds, SdProbeOrder,
    testing::Values(ProbeCase{"SdCardAfterTheMmcProbe", SimSdCardSdhc, {"0", "1", "0", "8", "55", "55", "A41"}},
        ProbeCase{"VersionOneCardGetsCmd0Again", SimSdCardSdscV1, {"0", "1", "0", "8", "0", "55", "A41"}},
        ProbeCase{"MmcDeviceOnTheFirstPath", SimSdCardMmcHigh, {"0", "1"}}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

TEST_P(SdProbeOrder, SendsTheCommandsOfBothPathsInOrder) {
    const ProbeCase c = GetParam();
    const SimSdCardConfig card = sd_card(c.kind);
    std::vector<SimSdCardCommand> commands;
    const DeviceRun run = sd_run(&card, [&] {
        ASSERT_TRUE(opal_hal_sdmmc_init_card());
        // Nothing is taken from the record before this, so the list still begins with the first
        // CMD0 of the MMC probe.
        commands = sim_sdcard_take_commands();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    const std::vector<std::string> names = sd_command_names(commands);
    // Has to stop the test when too few commands were sent: the range built on the next line would
    // otherwise run past the end of names.
    ASSERT_GE(names.size(), c.first_commands.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + long(c.first_commands.size())), c.first_commands);
    if (c.kind == SimSdCardMmcHigh) {
        // The MMC device gets relative address 2 and is switched to a 4-bit bus.
        bool rca = false, wide = false;
        // The flags accumulate over the whole list, so position does not matter and other CMD3 or
        // CMD6 arguments are tolerated.
        for (const SimSdCardCommand& cmd : commands) {
            // CMD3 carries the relative address in the upper 16 bits: 2 << 16 = 0x00020000.
            rca |= cmd.index == 3 && cmd.argument == 0x00020000u;
            // CMD6 argument of an MMC switch: access mode 3 (write byte), EXT_CSD index 0xB7 = 183
            // (bus width), value 1 (4 bits).
            wide |= cmd.index == 6 && cmd.argument == 0x03B70100u;
        }
        EXPECT_TRUE(rca);
        EXPECT_TRUE(wide);
        EXPECT_EQ(run.log.find("MMC init failed"), std::string::npos) << run.log;
    } else {
        EXPECT_NE(run.log.find("[OpalHalSDMMC] \x1b[0mMMC init failed, trying SD card"), std::string::npos) << run.log;
    }
}

// With card_present false no card reaches sd_run, so four_bit_bus has no effect in that row.
struct RefusalCase {
    const char* name;
    bool card_present;
    bool four_bit_bus;
    // Each line is searched for on its own, so neither their order nor additional log lines
    // matter. The second row, for one, leaves out the failed MMC probe that an SD card also logs.
    std::vector<const char*> lines;
};

class SdBringUpFails : public testing::TestWithParam<RefusalCase> {};

INSTANTIATE_TEST_SUITE_P(Cards, SdBringUpFails,
    testing::Values(RefusalCase{"EmptySlot", false, true,
                        {"sdmmc_mmc_power_on failed with error 0x10000000", "sdmmc_init_mmc failed",
                            "MMC init failed, trying SD card", "sdmmc_power_on failed with error 0x00000004",
                            "SD card init failed"}},
        // The card's SCR offers only the 1-bit bus.
        RefusalCase{"CardWithoutAFourBitBus", true, false,
            {"sdmmc_wide_bus_enable failed with error 0x04000000", "sdmmc_config_wide_bus_operation failed",
                "SD card init failed"}}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// up and alive start out true, the opposite of what is expected, so the test cannot pass unless
// the driver's answers replaced them.
TEST_P(SdBringUpFails, AnswersFalseAndSaysWhy) {
    const RefusalCase c = GetParam();
    SimSdCardConfig card = sd_card(SimSdCardSdhc);
    card.four_bit_bus = c.four_bit_bus;
    bool up = true, alive = true;
    const DeviceRun run = sd_run(c.card_present ? &card : nullptr, [&] {
        up = opal_hal_sdmmc_init_card();
        alive = opal_hal_sd_alive();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_FALSE(up);
    EXPECT_FALSE(alive);
    for (const char* line : c.lines) {
        // The tag in front and the line end behind pin the whole message, so an error code or text
        // that merely starts the same way does not match.
        EXPECT_NE(run.log.find(std::string("[E][OpalHalSDMMC] \x1b[0m") + line + "\r\n"), std::string::npos)
            << line << "\n"
            << run.log;
    }
}

// The body is empty and the slot too: the message comes from the driver initialisation that sd_run
// does before the body, which needs no card.
TEST(SdBringUpLog, InitSaysInitOk) {
    const DeviceRun run = sd_run(nullptr, [] {});
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_NE(run.log.find("[I][OpalHalSDMMC] \x1b[0mInit OK\r\n"), std::string::npos) << run.log;
}

// A plain function pointer is enough because the lambdas in the table capture nothing.
struct MisuseCall {
    const char* name;
    void (*call)();
};

class SdCallChecks : public testing::TestWithParam<MisuseCall> {};

INSTANTIATE_TEST_SUITE_P(Calls, SdCallChecks,
    testing::Values(MisuseCall{"InfoIntoNull", [] { opal_hal_sdmmc_get_card_info(nullptr); }},
        MisuseCall{"ReadIntoNull", [] { opal_hal_sdmmc_read_blocks(nullptr, 0, 1, 10000); }},
        MisuseCall{"WriteFromNull", [] { opal_hal_sdmmc_write_blocks(nullptr, 0, 1, 10000); }}),
    [](const testing::TestParamInfo<MisuseCall>& info) { return std::string(info.param.name); });

// Here the crash is the expected result, unlike in the tests above.
TEST_P(SdCallChecks, NullBufferIsAFailedCheck) {
    const SimSdCardConfig card = sd_card(SimSdCardSdhc);
    const MisuseCall c = GetParam();
    const DeviceRun run = sd_run(&card, [&] {
        // The card is brought up first so that the null pointer is the one thing wrong with the
        // call. If bring-up failed, the body would end without a crash and the test would still
        // fail below.
        ASSERT_TRUE(opal_hal_sdmmc_init_card());
        c.call();
    });
    EXPECT_TRUE(run.crashed) << run.log;
    // The message tells the driver's own check apart from another crash, such as a fault on using
    // the null pointer.
    EXPECT_EQ(run.crash_message, "opal_check failed");
}

} // namespace
