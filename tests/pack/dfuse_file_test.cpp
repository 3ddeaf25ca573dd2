// DfuSe files: what the writer makes is read back by fwupd's independent
// parser. (The device judges DfuSe files itself: check_agrees_with_device_test.)
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>

#include "pack_dfuse.h"
#include "tool_test_support.h"

namespace {

std::vector<uint8_t> bytes_of(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; i++) {
        out[i] = uint8_t(seed + i * 7);
    }
    return out;
}

uint32_t get32(const std::vector<uint8_t>& file, size_t at) {
    return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
           uint32_t(file[at + 3]) << 24;
}

TEST(DfuseFile, WrittenFileFoldsToAllOnesAroundItsElements) {
    const std::vector<PackDfuElement> elements = {{0x08000000, bytes_of(20000, 1)}, {0x08010000, bytes_of(5, 9)}};
    const std::vector<uint8_t> file = pack_dfuse_build(elements);
    // The device's whole-file sum, stored CRC included.
    EXPECT_EQ(uint32_t(crc32(0, file.data(), uInt(file.size()))), 0xFFFFFFFFu);
    // Prefix, one target prefix, two element headers, the data, the suffix;
    // the image size leaves the suffix out.
    ASSERT_EQ(file.size(), 11u + 274 + 2 * 8 + 20005 + 16);
    EXPECT_EQ(get32(file, 6), file.size() - 16);
    EXPECT_EQ(get32(file, 11 + 270), 2u);
    EXPECT_EQ(get32(file, 285), 0x08000000u);
    EXPECT_EQ(get32(file, 289), 20000u);
    EXPECT_TRUE(std::equal(elements[0].data.begin(), elements[0].data.end(), file.begin() + 293));
    EXPECT_EQ(get32(file, 293 + 20000), 0x08010000u);
}

TEST(DfuseFile, FwupdReadsTheWrittenFile) {
    if (!tool_test_has_program("fwupdtool")) {
        GTEST_SKIP() << "fwupdtool not installed";
    }
    const auto dir = tool_test_dir("pack");
    const std::vector<uint8_t> file =
        pack_dfuse_build({{0x08000000, bytes_of(20000, 1)}, {0x08100000, bytes_of(8192, 3)}});
    tool_test_write(dir / "fw.dfu", std::string(file.begin(), file.end()));
    // fwupdtool keeps a cache and a database (/var/cache/fwupd, /var/lib/fwupd)
    // that another test's fwupdtool may be writing at the same time: this run
    // gets folders of its own.
    std::filesystem::create_directories(dir / "fwupd-cache");
    std::filesystem::create_directories(dir / "fwupd-state");
    const ToolTestRun run = tool_test_run(
        "CACHE_DIRECTORY=" + (dir / "fwupd-cache").string() + " STATE_DIRECTORY=" + (dir / "fwupd-state").string() +
        " fwupdtool firmware-parse " + (dir / "fw.dfu").string() + " dfuse 2>/dev/null");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("has-checksum"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("<vendor>0x483</vendor>"), std::string::npos);
    EXPECT_NE(run.out.find("<product>0xdf11</product>"), std::string::npos);
    EXPECT_NE(run.out.find("<addr>0x8000000</addr>"), std::string::npos);
    EXPECT_NE(run.out.find("size=\"0x4e20\""), std::string::npos);
    EXPECT_NE(run.out.find("<addr>0x8100000</addr>"), std::string::npos);
}

} // namespace
