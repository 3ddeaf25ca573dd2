// The SD/MMC driver on a fresh virtual device with a card model in the slot.
//
// sd_run puts the card (if any) into the slot, brings the clocks up as the
// image's start-up does, initialises the driver (polled events unless
// `have_rtos`) and runs `body` in a firmware thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/models/sdcard/sim_sdcard.h"
#include "tests/hal/hal_fixture.h"

// A zero-filled image of `bytes` in the test's scratch folder.
std::string sd_make_image(const std::string& name, uint64_t bytes);
SimSdCardConfig sd_card(SimSdCardKind kind, uint64_t bytes = 8u << 20);

DeviceRun sd_run(const SimSdCardConfig* card, std::function<void()> body, bool have_rtos = false);

// The indices of the recorded commands ("A41" for an application command).
std::vector<std::string> sd_command_names(const std::vector<SimSdCardCommand>& commands);
// A block-sized pattern that differs for every block number and seed.
std::vector<uint8_t> sd_pattern(uint32_t first_block, uint32_t count, uint8_t seed);
// The bytes of the image file itself.
std::vector<uint8_t> sd_image_bytes(const std::string& path, uint64_t offset, size_t length);
