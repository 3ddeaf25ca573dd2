// The SD/MMC driver's reading of the card's register replies: CID and CSD
// (R2), the SCR, the SD status and the MMC EXT_CSD, as a card in the slot
// would send them. Each input is one card: the first byte picks its kind
// (SDHC, SDSC, SD version 1, eMMC, MMC); the bytes after it are, in this
// order, the CID and CSD without their CRC (15 bytes each: the card model
// seals them, as a card does, so the controller takes them), the SCR (8),
// the SD status (64) and the EXT_CSD (512); a register the input does not
// reach stays the card's own. The driver brings the card up, reports what
// it learnt and reads the first and the last block it believes the card has.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "opal_hal/opal_hal_clock.h"
#include "opal_hal/opal_hal_sdmmc.h"
#include "sim/models/sdcard/sim_sdcard.h"
#include "tests/fuzz/fuzz_device.h"

namespace {

constexpr SimSdCardKind kKinds[] = {SimSdCardSdhc, SimSdCardSdsc, SimSdCardSdscV1, SimSdCardMmcHigh, SimSdCardMmcLow};
// Large enough for every kind the model accepts.
constexpr uint64_t kImageBytes = 1u << 20;
constexpr size_t kTimeoutMs = 100;

std::string g_image;
std::vector<uint8_t> g_block(512);

// The next `size` bytes of the input as a register, or nothing when the
// input ends first (the card keeps its own).
std::vector<uint8_t> take(const uint8_t*& data, size_t& size, size_t length) {
    if (size < length) {
        size = 0;
        return {};
    }
    std::vector<uint8_t> reg(data, data + length);
    data += length;
    size -= length;
    return reg;
}

} // namespace

void fuzz_device_setup(Storage*) {
    g_image = fuzz_card_ext_folder() + "/../sd_registers.img";
    std::ofstream(g_image, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(g_image, kImageBytes);
    opal_hal_clock_init();
    opal_hal_sdmmc_init(true);
}

void fuzz_device_one(Storage*, const uint8_t* data, size_t size) {
    if (size == 0) return;
    SimSdCardConfig card;
    card.image_path = g_image;
    card.kind = kKinds[data[0] % std::size(kKinds)];
    data++;
    size--;
    card.cid_override = take(data, size, 15);
    card.csd_override = take(data, size, 15);
    card.scr_override = take(data, size, 8);
    card.sd_status_override = take(data, size, 64);
    card.ext_csd_override = take(data, size, 512);
    std::string error;
    if (!sim_sdcard_insert(card, &error)) {
        std::fprintf(stderr, "the card model refused the card: %s\n", error.c_str());
        std::abort();
    }
    if (opal_hal_sdmmc_init_card()) {
        OpalHalSdInfo info{};
        opal_hal_sdmmc_get_card_info(&info);
        if (info.logical_block_count > 0) {
            (void)opal_hal_sdmmc_read_blocks(g_block.data(), 0, 1, kTimeoutMs);
            (void)opal_hal_sdmmc_read_blocks(g_block.data(), info.logical_block_count - 1, 1, kTimeoutMs);
        }
    }
    sim_sdcard_remove();
}
