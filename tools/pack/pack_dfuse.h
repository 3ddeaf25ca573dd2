// DfuSe files (the ST extension of the DFU file: prefix, targets of
// address-tagged elements, DFU suffix), written from raw images. The device
// itself judges them (pack_device.h).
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

// One target ("ST..." named "Internal Flash") holding the elements in order.
std::vector<uint8_t> pack_dfuse_build(const std::vector<PackDfuElement>& elements, const PackDfuIds& ids = {});

// The CRC the suffix stores: the CRC-32 register after the bytes, without the
// final inversion.
uint32_t pack_dfu_crc(const uint8_t* data, size_t size);
