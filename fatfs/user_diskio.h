// The SD card as the FAT file system's disk: the driver behind physical
// drive 0, over the SD/MMC host driver. The card is brought up by the
// storage service at start, never here.
#pragma once

#include "fatfs/fatfs.h"

extern const FatfsDiskDriver sd_fatfs_driver;
