// CRC-32 of buffers, checked against zlib's crc32 and the published check
// value, and the residue property the DFU file check rests on.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "lib/toolbox/crc32_calc.h"

namespace {

TEST(Crc32CalcBuffer, GivesThePublishedCheckValue) { EXPECT_EQ(crc32_calc_buffer(0, "123456789", 9), 0xCBF43926u); }

TEST(Crc32CalcBuffer, EmptyBufferLeavesTheRunningValue) {
    EXPECT_EQ(crc32_calc_buffer(0, nullptr, 0), 0u);
    EXPECT_EQ(crc32_calc_buffer(0xCBF43926u, "x", 0), 0xCBF43926u);
}

// Random buffers of random lengths, fed in random pieces, agree with zlib.
TEST(Crc32CalcBuffer, AgreesWithZlibOnRandomBuffersFedInPieces) {
    std::mt19937 rng(20261218);
    for (int round = 0; round < 300; round++) {
        std::vector<uint8_t> data(rng() % 5000);
        for (auto& b : data) b = uint8_t(rng());
        const uint32_t expected = uint32_t(::crc32(0, data.data(), uInt(data.size())));

        EXPECT_EQ(crc32_calc_buffer(0, data.data(), data.size()), expected) << "length " << data.size();

        uint32_t chained = 0;
        size_t done = 0;
        while (done < data.size()) {
            const size_t piece = std::min<size_t>(data.size() - done, rng() % 700);
            chained = crc32_calc_buffer(chained, data.data() + done, piece);
            done += piece;
        }
        EXPECT_EQ(chained, expected) << "length " << data.size();
    }
}

// A DFU file stores the CRC register without its final inversion, little
// endian, after the data; the CRC of the whole file is then all ones.
TEST(Crc32CalcBuffer, DataFollowedByItsStoredComplementLeavesAllOnes) {
    std::mt19937 rng(7);
    for (size_t length : {0u, 1u, 16u, 511u, 512u, 4097u}) {
        std::vector<uint8_t> data(length);
        for (auto& b : data) b = uint8_t(rng());
        const uint32_t stored = ~crc32_calc_buffer(0, data.data(), data.size());
        for (int i = 0; i < 4; i++) data.push_back(uint8_t(stored >> (8 * i)));
        EXPECT_EQ(crc32_calc_buffer(0, data.data(), data.size()), 0xFFFFFFFFu) << "length " << length;
    }
}

} // namespace
