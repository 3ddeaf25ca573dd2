// DfuSe files: what the writer makes is read back by fwupd's independent
// parser, and the checker refuses what the device's firmware stage refuses.
#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>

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

void put32(std::vector<uint8_t>& file, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        file[at + i] = uint8_t(v >> (8 * i));
    }
}

// After editing a field, store the CRC again, so that only the field is wrong.
void reseal(std::vector<uint8_t>& file) { put32(file, file.size() - 4, pack_dfu_crc(file.data(), file.size() - 4)); }

bool any_contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& l : lines) {
        if (l.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(DfuseFile, WrittenFileFoldsToAllOnesAndReadsBackItsElements) {
    const std::vector<PackDfuElement> elements = {{0x08000000, bytes_of(20000, 1)}, {0x08010000, bytes_of(5, 9)}};
    const std::vector<uint8_t> file = pack_dfuse_build(elements);
    // The device's whole-file sum, stored CRC included.
    EXPECT_EQ(uint32_t(crc32(0, file.data(), uInt(file.size()))), 0xFFFFFFFFu);
    const PackDfuCheck check = pack_dfuse_check(file);
    EXPECT_TRUE(check.problems.empty()) << check.problems[0];
    ASSERT_EQ(check.elements.size(), 2u);
    EXPECT_EQ(check.elements[0].address, 0x08000000u);
    EXPECT_EQ(check.elements[0].data, elements[0].data);
    EXPECT_EQ(check.elements[1].data, elements[1].data);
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

struct DfuFault {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* problem; // part of the problem line; null: only a warning
    const char* warning;
};

// One 8192-byte element; moved to the last page of a 4 MB flash it ends
// exactly at the free end address, which the device skips.
// Offsets: prefix 0..10, target prefix 11..284 (element count at 281), first
// element header at 285 (address) and 289 (size), data from 293.
const DfuFault kFaults[] = {
    {"one data byte flipped", [](auto& f) { f[300] ^= 1; }, "CRC mismatch", nullptr},
    {"image size off by one",
        [](auto& f) {
            put32(f, 6, uint32_t(f.size() - 15));
            reseal(f);
        },
        "image size", nullptr},
    {"bcdDFU 0x0100",
        [](auto& f) {
            f[f.size() - 10] = 0x00;
            f[f.size() - 9] = 0x01;
            reseal(f);
        },
        "bcdDFU", nullptr},
    {"vendor not ST",
        [](auto& f) {
            f[f.size() - 12] = 0x84;
            reseal(f);
        },
        "suffix ids", nullptr},
    {"signature",
        [](auto& f) {
            f[0] = 'd';
            reseal(f);
        },
        "signature", nullptr},
    {"no targets",
        [](auto& f) {
            f[10] = 0;
            reseal(f);
        },
        "no targets", nullptr},
    {"more targets than present",
        [](auto& f) {
            f[10] = 2;
            reseal(f);
        },
        "cut short", nullptr},
    {"element not on a page",
        [](auto& f) {
            put32(f, 285, 0x08001000);
            reseal(f);
        },
        "8192-byte page", nullptr},
    {"element in SRAM",
        [](auto& f) {
            put32(f, 285, 0x20000000);
            reseal(f);
        },
        nullptr, "outside the flash"},
    {"element ends at the flash end",
        [](auto& f) {
            put32(f, 285, 0x083FE000);
            reseal(f);
        },
        nullptr, "outside the flash"},
    {"element larger than the file",
        [](auto& f) {
            put32(f, 289, 1u << 20);
            reseal(f);
        },
        "past the end", nullptr},
};

TEST(DfuseFile, CheckerRefusesWhatTheDeviceRefuses) {
    for (const DfuFault& fault : kFaults) {
        std::vector<uint8_t> file = pack_dfuse_build({{0x08000000, bytes_of(8192, 5)}});
        fault.damage(file);
        const PackDfuCheck check = pack_dfuse_check(file);
        if (fault.problem != nullptr) {
            EXPECT_TRUE(any_contains(check.problems, fault.problem)) << fault.what;
        } else {
            EXPECT_TRUE(check.problems.empty()) << fault.what << ": " << check.problems[0];
            EXPECT_TRUE(any_contains(check.warnings, fault.warning)) << fault.what;
        }
    }
}

} // namespace
