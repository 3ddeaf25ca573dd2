// Running update code on a fresh virtual device: the MCU models (flash,
// identity) as configured, the storage service over a host card, and a small
// independent DfuSe writer for the packages the tests build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "applications/services/storage/storage.h"
#include "sim/models/mcu/sim_mcu.h"
#include "tests/core/device_fixture.h"

namespace update_test {

namespace fs = std::filesystem;

// A card of this test's own (<test-out>/update/<suite>.<test>/ext is "/ext").
fs::path card_ext();
void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// Boots with `mcu`, brings the identity and clocks up as the image does,
// starts the storage service over the card and runs `body` in the test thread.
DeviceRun run_with_storage(const SimMcuConfig& mcu, const std::function<void(Storage*)>& body);

// A flash size for the identity (in KB), written as an identity file.
SimMcuConfig mcu_with_flash_size(uint32_t size_kb);

// CRC-32 (IEEE, as zlib computes it).
uint32_t crc32(const std::string& data);

struct DfuElement {
    uint32_t address;
    std::string data;
};

struct DfuFileLayout {
    std::vector<std::vector<DfuElement>> targets;
    uint16_t vendor = 0x0483;
    uint16_t product = 0xDF11;
    uint16_t device = 0xFFFF;
    uint16_t dfu_version = 0x011A;
    int image_size_delta = 0;  // added to the prefix's image size
    int declared_targets = -1; // bTargets; -1: the number of targets given
};

// A DfuSe file laid out from the format's description, CRC included.
std::string dfu_build(const DfuFileLayout& layout);

// `size` bytes of a pattern that differs from page to page.
std::string pattern(size_t size, uint8_t seed);

} // namespace update_test
