// Block reads and writes: round trips through the image file, addressing,
// the bounce buffer for unaligned buffers, range checks, a removed card and
// transfers that do not end.

#include <gtest/gtest.h>

#include <cstring>

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_sdmmc.h"
#include "tests/sdmmc/sdmmc_fixture.h"

namespace {

constexpr size_t kTimeoutMs = 10000; // what the disk glue passes

std::vector<SimSdCardCommand> data_commands(const std::vector<SimSdCardCommand>& all) {
    std::vector<SimSdCardCommand> out;
    for (const SimSdCardCommand& c : all) {
        if (c.index == 17 || c.index == 18 || c.index == 24 || c.index == 25) out.push_back(c);
    }
    return out;
}

struct RoundTripCase {
    const char* name;
    SimSdCardKind kind;
    bool have_rtos; // the transfer waits on an event flag instead of polling
    uint32_t first;
    uint32_t count;
    size_t misalign; // bytes added to the buffer address
    uint32_t write_commands;
    uint32_t read_commands;
};

class SdRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// An aligned buffer goes in one run; an unaligned one a block at a time.
INSTANTIATE_TEST_SUITE_P(Transfers, SdRoundTrip,
    testing::Values(RoundTripCase{"SdhcMultiBlock", SimSdCardSdhc, false, 100, 37, 0, 1, 1},
        RoundTripCase{"SdhcSingleBlock", SimSdCardSdhc, false, 16383, 1, 0, 1, 1},
        RoundTripCase{"SdhcWithEventFlag", SimSdCardSdhc, true, 3, 70, 0, 1, 1},
        RoundTripCase{"SdhcOddAddressBounces", SimSdCardSdhc, false, 9, 3, 1, 3, 3},
        RoundTripCase{"SdhcHalfWordAddressBounces", SimSdCardSdhc, false, 9, 2, 2, 2, 2},
        RoundTripCase{"SdscByteAddressed", SimSdCardSdsc, false, 200, 5, 0, 1, 1},
        RoundTripCase{"SdscVersion1", SimSdCardSdscV1, false, 0, 8, 0, 1, 1},
        RoundTripCase{"MmcHighDdr", SimSdCardMmcHigh, false, 4000, 64, 0, 1, 1},
        RoundTripCase{"MmcLowByteAddressed", SimSdCardMmcLow, false, 17, 2, 3, 2, 2}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST_P(SdRoundTrip, WritesReachTheImageAndReadBack) {
    const RoundTripCase c = GetParam();
    const SimSdCardConfig card = sd_card(c.kind);
    const std::vector<uint8_t> pattern = sd_pattern(c.first, c.count, 0x5A);
    std::vector<uint8_t> back;
    bool wrote = false, read = false, alive = false;
    OpalHalSdType type{};
    std::vector<SimSdCardCommand> writes, reads;
    const DeviceRun run = sd_run(
        &card,
        [&] {
            ASSERT_TRUE(opal_hal_sdmmc_init_card());
            OpalHalSdInfo info{};
            opal_hal_sdmmc_get_card_info(&info);
            type = info.type;
            sim_sdcard_take_commands();
            std::vector<uint8_t> out(pattern.size() + 8);
            std::memcpy(out.data() + c.misalign, pattern.data(), pattern.size());
            wrote = opal_hal_sdmmc_write_blocks(out.data() + c.misalign, c.first, c.count, kTimeoutMs);
            writes = data_commands(sim_sdcard_take_commands());
            std::vector<uint8_t> in(pattern.size() + 8, 0xEE);
            read = opal_hal_sdmmc_read_blocks(in.data() + c.misalign, c.first, c.count, kTimeoutMs);
            reads = data_commands(sim_sdcard_take_commands());
            back.assign(in.begin() + long(c.misalign), in.begin() + long(c.misalign + pattern.size()));
            alive = opal_hal_sd_alive();
        },
        c.have_rtos);
    ASSERT_FALSE(run.crashed) << run.log;
    ASSERT_EQ(run.outcome, "idle") << run.log;
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(read);
    EXPECT_TRUE(alive);
    EXPECT_TRUE(back == pattern);
    // The bytes sit in the file at the blocks' own offset.
    EXPECT_TRUE(sd_image_bytes(card.image_path, uint64_t(c.first) * 512, pattern.size()) == pattern);
    EXPECT_EQ(writes.size(), c.write_commands);
    EXPECT_EQ(reads.size(), c.read_commands);
    const bool by_block = type == OpalHalSdTypeHCXC || type == OpalHalSdTypeMMCHighCapacity;
    for (size_t i = 0; i < reads.size(); i++) {
        const uint32_t blocks_per_command = c.count / c.read_commands;
        const uint32_t block = c.first + uint32_t(i) * blocks_per_command;
        EXPECT_EQ(reads[i].argument, by_block ? block : block * 512) << i;
        EXPECT_EQ(reads[i].index, blocks_per_command > 1 ? 18u : 17u);
        EXPECT_EQ(writes[i].argument, reads[i].argument);
        EXPECT_EQ(writes[i].index, blocks_per_command > 1 ? 25u : 24u);
    }
    // No transfer complained (the SD cards' bring-up logs the failed MMC probe).
    EXPECT_EQ(run.log.find("blocks at"), std::string::npos) << run.log;
}

TEST(SdBlockRange, ZeroBlocksIsTrueAndPastTheEndIsRefusedWithoutACommand) {
    const SimSdCardConfig card = sd_card(SimSdCardSdhc); // 16384 blocks
    bool zero = false, last = false, past = true, straddle = true, wrap = true;
    std::vector<SimSdCardCommand> commands;
    const DeviceRun run = sd_run(&card, [&] {
        ASSERT_TRUE(opal_hal_sdmmc_init_card());
        sim_sdcard_take_commands();
        std::vector<uint8_t> buffer(1024);
        zero = opal_hal_sdmmc_read_blocks(buffer.data(), 999999, 0, kTimeoutMs);
        past = opal_hal_sdmmc_read_blocks(buffer.data(), 16384, 1, kTimeoutMs);
        straddle = opal_hal_sdmmc_write_blocks(buffer.data(), 16383, 2, kTimeoutMs);
        wrap = opal_hal_sdmmc_read_blocks(buffer.data(), 0xFFFFFFFFu, 2, kTimeoutMs);
        commands = sim_sdcard_take_commands();
        last = opal_hal_sdmmc_read_blocks(buffer.data(), 16383, 1, kTimeoutMs);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_TRUE(zero);
    EXPECT_FALSE(past);
    EXPECT_FALSE(straddle);
    EXPECT_FALSE(wrap);
    EXPECT_TRUE(last);
    EXPECT_TRUE(commands.empty());
    size_t lines = 0;
    for (size_t at = 0;
         (at = run.log.find("[E][OpalHalSDMMC] \x1b[0mAddress out of range\r\n", at)) != std::string::npos; at++) {
        lines++;
    }
    EXPECT_EQ(lines, 3u) << run.log;
}

TEST(SdRemovedCard, ReadFailsAndTheCardIsNoLongerAlive) {
    const SimSdCardConfig card = sd_card(SimSdCardSdhc);
    bool before = false, read = true, alive = true;
    const DeviceRun run = sd_run(&card, [&] {
        ASSERT_TRUE(opal_hal_sdmmc_init_card());
        std::vector<uint8_t> buffer(4 * 512);
        before = opal_hal_sdmmc_read_blocks(buffer.data(), 8, 4, kTimeoutMs);
        sim_sdcard_remove();
        read = opal_hal_sdmmc_read_blocks(buffer.data(), 8, 4, kTimeoutMs);
        alive = opal_hal_sd_alive();
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_TRUE(before);
    EXPECT_FALSE(read);
    EXPECT_FALSE(alive);
    EXPECT_NE(run.log.find("SDMMC_CmdReadMultiBlock failed with error 0x00000004"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("sdmmc_read_blocks_dma call failed for 4 blocks at 0x00000008"), std::string::npos)
        << run.log;
}

struct StallCase {
    const char* name;
    bool write;
    size_t timeout_ms;
    bool have_rtos; // waits on the event flag (else polls the event word)
    const char* line;
};

class SdStalledTransfer : public testing::TestWithParam<StallCase> {};

// The card takes the command and never moves data: either the caller's wait
// runs out first, or the controller's data timeout (5000000 card clocks,
// 250 ms at 20 MHz) ends the transfer with an error.
INSTANTIATE_TEST_SUITE_P(Waits, SdStalledTransfer,
    testing::Values(
        StallCase{"ReadCallerTimeout", false, 10, false, "DMA operation timeout for 2 blocks at 0x00000005"},
        StallCase{"WriteCallerTimeout", true, 10, true, "DMA operation timeout for 2 blocks at 0x00000005"},
        StallCase{"ReadDataTimeout", false, 1000, true, "DMA operation error 0x00000008 for 2 blocks at 0x00000005"},
        StallCase{"WriteDataTimeout", true, 1000, true, "DMA operation error 0x00000008 for 2 blocks at 0x00000005"}),
    [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

TEST_P(SdStalledTransfer, FailsAndMarksTheCardNotAlive) {
    const StallCase c = GetParam();
    const SimSdCardConfig card = sd_card(SimSdCardSdhc);
    bool ok = true, alive = true;
    const DeviceRun run = sd_run(
        &card,
        [&] {
            ASSERT_TRUE(opal_hal_sdmmc_init_card());
            sim_sdcard_set_data_stall(true);
            std::vector<uint8_t> buffer(2 * 512);
            ok = c.write ? opal_hal_sdmmc_write_blocks(buffer.data(), 5, 2, c.timeout_ms)
                         : opal_hal_sdmmc_read_blocks(buffer.data(), 5, 2, c.timeout_ms);
            alive = opal_hal_sd_alive();
            opal_delay_ms(200); // anything the controller still does happens now
        },
        c.have_rtos);
    ASSERT_FALSE(run.crashed) << run.log;
    ASSERT_EQ(run.outcome, "idle") << run.log;
    EXPECT_FALSE(ok);
    EXPECT_FALSE(alive);
    EXPECT_NE(run.log.find(std::string("[E][OpalHalSDMMC] \x1b[0m") + c.line + "\r\n"), std::string::npos) << run.log;
}

// A card whose CSD claims more blocks than it holds (an SDHC CSD of 16 MB on
// an 8 MB card) refuses a read past its end with OUT_OF_RANGE and sends no
// data, while the host's data path already waits for a block: the driver
// stops that path as it stops a run that did not end, and the card can be
// brought up and read again.
TEST(SdRefusedTransfer, ARefusedReadStopsTheWaitingDataPath) {
    SimSdCardConfig card = sd_card(SimSdCardSdhc, 8u << 20);
    // CSD version 2.0: TAAC, TRAN_SPEED 25 MHz, classes, READ_BL_LEN 9,
    // C_SIZE 31 ((31 + 1) x 512 KiB = 16 MiB), erase by block, no CRC (the
    // card adds it).
    card.csd_override = {0x40, 0x0E, 0x00, 0x32, 0x5B, 0x59, 0x00, 0x00, 0x00, 31, 0x7F, 0x80, 0x0A, 0x40, 0x00};
    uint32_t blocks = 0;
    bool past_end = true, again = false;
    std::vector<uint8_t> block(512), first = sd_pattern(0, 1, 3);
    const DeviceRun run = sd_run(
        &card,
        [&] {
            ASSERT_TRUE(opal_hal_sdmmc_init_card());
            OpalHalSdInfo info{};
            opal_hal_sdmmc_get_card_info(&info);
            blocks = info.logical_block_count;
            past_end = opal_hal_sdmmc_read_blocks(block.data(), 32767, 1, kTimeoutMs);
            opal_delay_ms(200); // anything the controller still does happens now
            ASSERT_TRUE(opal_hal_sdmmc_init_card());
            again = opal_hal_sdmmc_write_blocks(first.data(), 0, 1, kTimeoutMs) &&
                    opal_hal_sdmmc_read_blocks(block.data(), 0, 1, kTimeoutMs);
        },
        true);
    ASSERT_FALSE(run.crashed) << run.log;
    ASSERT_EQ(run.outcome, "idle") << run.log;
    EXPECT_EQ(blocks, 32768u);
    EXPECT_FALSE(past_end);
    EXPECT_TRUE(again) << run.log;
    EXPECT_EQ(block, first);
}

// A run that is still going when the caller's wait ends is stopped: the DMA
// never writes into the buffer after the call has returned.
TEST(SdSlowTransfer, TimedOutReadLeavesTheBufferAloneAfterwards) {
    const SimSdCardConfig card = sd_card(SimSdCardSdhc, 16u << 20);
    std::string error;
    bool ok = true;
    bool untouched_after = false;
    const DeviceRun run = sd_run(&card, [&] {
        ASSERT_TRUE(opal_hal_sdmmc_init_card());
        std::vector<uint8_t> pattern = sd_pattern(0, 2048, 1);
        ASSERT_TRUE(opal_hal_sdmmc_write_blocks(pattern.data(), 0, 2048, kTimeoutMs));
        // 2048 blocks on a 4-bit bus at 20 MHz take about 105 ms.
        std::vector<uint8_t> buffer(2048 * 512, 0xEE);
        ok = opal_hal_sdmmc_read_blocks(buffer.data(), 0, 2048, 2);
        opal_delay_ms(100);
        untouched_after = std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; });
    });
    ASSERT_FALSE(run.crashed) << run.log;
    ASSERT_EQ(run.outcome, "idle") << run.log;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(untouched_after);
    EXPECT_NE(run.log.find("DMA operation timeout for 2048 blocks at 0x00000000"), std::string::npos) << run.log;
}

// Requests longer than one DMA run (32768 blocks; the data length register
// holds just under 64 Ki) go in several runs. The waits are on the event
// flag, so the long runs cost no polling. The 16 MB are many times what the
// card model keeps of the image in the process at once: every block is in
// the file.
TEST(SdLongTransfer, SplitsIntoRunsTheDataLengthRegisterHolds) {
    const SimSdCardConfig card = sd_card(SimSdCardSdhc, 24u << 20);
    bool ok = false, same = false;
    std::vector<SimSdCardCommand> reads;
    const uint32_t count = 32768 + 3;
    const std::vector<uint8_t> pattern = sd_pattern(10, count, 9);
    const DeviceRun run = sd_run(
        &card,
        [&] {
            ASSERT_TRUE(opal_hal_sdmmc_init_card());
            ASSERT_TRUE(opal_hal_sdmmc_write_blocks(pattern.data(), 10, count, kTimeoutMs));
            sim_sdcard_take_commands();
            std::vector<uint8_t> buffer(pattern.size());
            ok = opal_hal_sdmmc_read_blocks(buffer.data(), 10, count, kTimeoutMs);
            reads = data_commands(sim_sdcard_take_commands());
            same = buffer == pattern;
        },
        true);
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_TRUE(ok) << run.log;
    EXPECT_TRUE(same);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].argument, 10u);
    EXPECT_EQ(reads[1].argument, 10u + 32768u);
    EXPECT_TRUE(sd_image_bytes(card.image_path, 10 * 512, pattern.size()) == pattern);
}

} // namespace
