// The SD/MMC driver on a fresh virtual device with a card model in the slot.

#include "tests/sdmmc/sdmmc_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "opal_hal/opal_hal_clock.h"
#include "opal_hal/opal_hal_sdmmc.h"

// Builds the card image, puts the card into the slot and starts the driver for the SD/MMC tests,
// and offers helpers to compare commands and data. A test makes a config with sd_card, passes it
// to sd_run, and may then read the image file directly to see what reached the card. The image has
// a fixed name, so a second sd_card call in the same scratch folder replaces the first one's file.
std::string sd_make_image(const std::string& name, uint64_t bytes) {
    const std::string path = hal_scratch_dir() + "/" + name;
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    // resize_file needs an existing file, hence the empty one created above; the bytes it adds
    // read as zero.
    std::filesystem::resize_file(path, bytes);
    return path;
}

SimSdCardConfig sd_card(SimSdCardKind kind, uint64_t bytes) {
    SimSdCardConfig config;
    config.kind = kind;
    config.image_path = sd_make_image("card.img", bytes);
    return config;
}

DeviceRun sd_run(const SimSdCardConfig* card, std::function<void()> body, bool have_rtos) {
    if (card != nullptr) {
        std::string error;
        EXPECT_TRUE(sim_sdcard_insert(*card, &error)) << error;
    }
    return hal_run([body = std::move(body), have_rtos] {
        hal_bring_up_early();
        // The clocks must run before the driver is initialised, and body finds both ready.
        opal_hal_clock_init();
        opal_hal_sdmmc_init(have_rtos);
        body();
    });
}

std::vector<std::string> sd_command_names(const std::vector<SimSdCardCommand>& commands) {
    std::vector<std::string> names;
    for (const SimSdCardCommand& c : commands) names.push_back((c.app ? "A" : "") + std::to_string(c.index));
    return names;
}

std::vector<uint8_t> sd_pattern(uint32_t first_block, uint32_t count, uint8_t seed) {
    std::vector<uint8_t> data(size_t(count) * 512);
    for (size_t i = 0; i < data.size(); i++) {
        const uint32_t block = first_block + uint32_t(i / 512);
        // The sum wraps at 256: with seed 0, block 2 starts with 262 - 256 = 6. As 131 is odd,
        // blocks fewer than 256 apart differ at every offset.
        data[i] = uint8_t(block * 131u + (i % 512) * 7u + seed);
    }
    return data;
}

std::vector<uint8_t> sd_image_bytes(const std::string& path, uint64_t offset, size_t length) {
    std::vector<uint8_t> data(length);
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(length));
    return data;
}
