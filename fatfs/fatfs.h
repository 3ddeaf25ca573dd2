// The FAT file system's disk calls, routed to linked disk drivers, and the
// volume map of the card: volume 0 ("0:/", the backup volume) is partition 1
// and volume 1 ("1:/", the main volume) partition 2 of physical drive 0.
//
// Runs only in the storage thread.
#pragma once

#include <stdint.h>

#include "deps/fatfs/diskio.h"

// The operations of one disk driver; each gets the logical unit it was
// linked with.
typedef struct {
    DSTATUS (*disk_initialize)(BYTE lun);
    DSTATUS (*disk_status)(BYTE lun);
    DRESULT (*disk_read)(BYTE lun, BYTE* buff, LBA_t sector, UINT count);
    DRESULT (*disk_write)(BYTE lun, const BYTE* buff, LBA_t sector, UINT count);
    DRESULT (*disk_ioctl)(BYTE lun, BYTE cmd, void* buff);
} FatfsDiskDriver;

#define FATFS_MAX_DRIVERS 2

// Links `driver` as the next physical drive and writes that drive's volume
// prefix ("0:/", "1:/") into `path` (4 bytes). 0 on success; 1 when
// FATFS_MAX_DRIVERS are linked already or an argument is null (path untouched).
uint8_t FATFS_LinkDriverEx(const FatfsDiskDriver* driver, char* path, uint8_t lun);
// Number of linked drivers.
uint8_t FATFS_GetAttachedDriversNbr(void);
