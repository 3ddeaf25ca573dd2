// DfuSe files (the ST extension of the DFU file: prefix, targets of
// address-tagged elements, DFU suffix): writing them from raw images and
// checking them the way the updater's firmware stage does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PackDfuElement {
    uint32_t address; // flash address of the first byte
    std::vector<uint8_t> data;
};

// The suffix's identification; the device accepts only ST's DFU ids.
struct PackDfuIds {
    uint16_t vendor = 0x0483;
    uint16_t product = 0xDF11;
    uint16_t device = 0xFFFF;
};

constexpr uint32_t kPackFlashBase = 0x08000000;
constexpr uint32_t kPackFlashEnd = 0x08400000; // free end of the largest part
constexpr uint32_t kPackFlashPageSize = 8192;

// One target ("ST..." named "Internal Flash") holding the elements in order.
std::vector<uint8_t> pack_dfuse_build(const std::vector<PackDfuElement>& elements, const PackDfuIds& ids = {});

// The CRC the suffix stores: the CRC-32 register after the bytes, without the
// final inversion.
uint32_t pack_dfu_crc(const uint8_t* data, size_t size);

struct PackDfuCheck {
    std::vector<std::string> problems; // the device refuses the file for each
    std::vector<std::string> warnings; // elements the device skips
    std::vector<PackDfuElement> elements;
};

// Whole-file CRC, prefix, suffix, then the target walk with the element
// rules (page-aligned start; inside the flash, else skipped).
PackDfuCheck pack_dfuse_check(const std::vector<uint8_t>& file, const PackDfuIds& ids = {});
