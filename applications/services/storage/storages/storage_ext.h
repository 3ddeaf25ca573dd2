// The card's back end as the storage service sees it: one operation table
// (FS_Api) for both volumes, and the entry points the service calls at start.
//
// The backup volume is volume 0 (prefix "0:/"), the main volume volume 1
// ("1:/"). Runs only in the storage thread.
#pragma once

#include <stdint.h>

#include "applications/services/storage/filesystem_api_defines.h"
#include "applications/services/storage/filesystem_api_internal.h"

typedef enum : uint8_t {
    FST_UNKNOWN = 0,
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

// Volume and card information.
struct SDInfo {
    SDFsType fs_type;
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size; // sectors per cluster
    uint16_t sector_size;  // always 512
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
};

// Attaches the back end to `storage` as volume `volume` (0 or 1).
void storage_ext_init(StorageData* storage, uint8_t volume);
// Brings the card up: FSE_OK, or FSE_NOT_READY when there is no usable card.
FS_Error storage_ext_init_bsp(void);
// Mounts / unmounts the storage's volume; success sets the status to OK /
// not ready, failure leaves it.
FS_Error storage_ext_mount(StorageData* storage);
FS_Error storage_ext_unmount(StorageData* storage);
// Rewrites the card's partition table (256 MiB backup volume, the rest main)
// and formats both volumes. Nothing is unmounted or remounted.
FS_Error storage_ext_mk_partititons(void);

// True when two paths name the same entry on a card volume (FAT or exFAT):
// equal character for character after upper-casing as the volume does (code
// page 850 letters included). Both paths in the same form; separators and
// trailing dots are compared as they stand.
bool storage_ext_paths_equal(const char* path1, const char* path2);
