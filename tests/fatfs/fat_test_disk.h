// Disk images for the FAT file system tests: each physical drive is a
// (sparse) image file in the test's output folder, reached by the disk calls
// of diskio.h, so the same file can be handed to mkfs.fat, fsck.fat, mtools
// and sfdisk.
#pragma once

#include <cstdint>
#include <string>

#include "fat_test_tools.h"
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
