// The card's FAT back end: both storages over the FAT file system on the SD
// card (volume 0 "0:/" on partition 1, volume 1 "1:/" on partition 2).
//
// On the device these are the back end's entry points themselves
// (storage_ext.h maps onto them); the virtual device chooses at run time
// between them and the host-directory back end. Runs only in the storage
// thread.
#pragma once

#include <stdint.h>

#include "applications/services/storage/storages/storage_ext.h"

// Attaches the FAT back end to `storage` as volume `volume` (0 or 1) and
// links the SD card's disk driver for it.
void storage_ext_sdmmc_init(StorageData* storage, uint8_t volume);
// Brings the card up: FSE_OK, or FSE_NOT_READY when it does not answer.
FS_Error storage_ext_sdmmc_init_bsp(void);
// Mounts / unregisters the volume. Results: FSE_OK; FSE_NOT_READY (no card);
// FSE_NOT_EXIST (no FAT volume on the partition); FSE_INTERNAL (disk error).
FS_Error storage_ext_sdmmc_mount(StorageData* storage);
FS_Error storage_ext_sdmmc_unmount(StorageData* storage);
// Writes the partition table (256 MiB backup partition, the rest main) and
// formats both volumes, logging the step that failed. Results: FSE_OK;
// FSE_NOT_READY (no card); FSE_INVALID_PARAMETER (a card too small for the
// layout); FSE_INTERNAL (disk error, or a partition too small to format).
FS_Error storage_ext_sdmmc_mk_partititons(void);

// The FAT result as the storage service's error.
FS_Error storage_ext_parse_error(int fatfs_result);
