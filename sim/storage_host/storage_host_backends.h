// The two back ends of the virtual device's card, as the run-time selector
// (storage_ext_select_host.cpp) sees them: host directories, or the FAT back
// end over the SD card model with a disk image.
#pragma once

#include <stdint.h>

#include "applications/services/storage/storages/storage_ext.h"

// The host-directory back end's entry points.
void storage_host_dir_init(StorageData* storage, uint8_t volume);
FS_Error storage_host_dir_init_bsp(void);
FS_Error storage_host_dir_mount(StorageData* storage);
FS_Error storage_host_dir_unmount(StorageData* storage);
FS_Error storage_host_dir_mk_partititons(void);

// Forgets the image choice (host directories again).
void storage_host_select_reset(void);
