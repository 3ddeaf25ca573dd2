// The back end's entry points on the device: always the card's FAT back end.
// (The virtual device chooses between it and host directories at run time.)
#include "applications/services/storage/storages/storage_ext_sdmmc.h"

void storage_ext_init(StorageData* storage, uint8_t volume) { storage_ext_sdmmc_init(storage, volume); }

FS_Error storage_ext_init_bsp(void) { return storage_ext_sdmmc_init_bsp(); }

FS_Error storage_ext_mount(StorageData* storage) { return storage_ext_sdmmc_mount(storage); }

FS_Error storage_ext_unmount(StorageData* storage) { return storage_ext_sdmmc_unmount(storage); }

FS_Error storage_ext_mk_partititons(void) { return storage_ext_sdmmc_mk_partititons(); }
