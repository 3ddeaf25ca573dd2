// Disk images for the FAT file system tests: each physical drive is a
// (sparse) image file in the test's output folder, reached by the disk calls
// of diskio.h, so the same file can be handed to mkfs.fat, fsck.fat, mtools
// and sfdisk. Also runs those tools.
#pragma once

#include <cstdint>
#include <string>

#include "ff.h"

// Creates (replacing) the image of drive pdrv with `sectors` 512-byte sectors.
std::string fat_test_disk_create(uint8_t pdrv, const std::string& name, uint64_t sectors);
// Uses an existing image file as drive pdrv.
void fat_test_disk_attach(uint8_t pdrv, const std::string& path);
// Makes the drive answer not ready (STA_NOINIT) or ready again.
void fat_test_disk_set_ready(uint8_t pdrv, bool ready);
// Closes every image and maps volume N to drive N, partition 0.
void fat_test_disk_reset(void);

// A card image of `total` sectors split as the device splits it (256 MiB
// backup partition, the rest main) by f_fdisk, with volume 0 on partition 1
// and volume 1 on partition 2. Failures are test failures.
std::string fat_test_partition_card(uint64_t total);

// The folder for this test's files (made on first use).
std::string fat_test_dir(void);

struct ToolResult {
    int status;
    std::string output; // stdout and stderr
};
// Runs a shell command line.
ToolResult fat_test_run(const std::string& command);
// mtools arguments for an image, or its partition at byte offset `offset`.
std::string fat_test_mtools_image(const std::string& path, uint64_t offset = 0);
// Copies `sectors` sectors from `first` of an image into a file of their own.
std::string fat_test_extract(const std::string& image, uint64_t first, uint64_t sectors, const std::string& name);
std::string fat_test_random_bytes(size_t size, uint32_t seed);
