// Disk call routing and the card's volume map.
#include "fatfs/fatfs.h"

#include <stddef.h>

// Routes FatFs disk calls by physical drive number to the driver linked in that slot. Both volumes
// here name drive 0, so the card's driver has to be linked first. The disk functions share one
// lookup and pass the driver its own logical unit instead of the drive number.
PARTITION VolToPart[FF_VOLUMES] = {
    {0, 1}, // "0:" backup volume: drive 0, partition 1
    {0, 2}, // "1:" main volume: drive 0, partition 2
};

namespace {

// Slots below count are valid. Static storage starts zeroed, so no drive exists until the first
// link.
struct LinkedDrivers {
    const FatfsDiskDriver* driver[FATFS_MAX_DRIVERS];
    uint8_t lun[FATFS_MAX_DRIVERS];
    uint8_t count;
};

LinkedDrivers linked;

const FatfsDiskDriver* driver_of(BYTE pdrv) { return pdrv < linked.count ? linked.driver[pdrv] : nullptr; }

} // namespace

uint8_t FATFS_LinkDriverEx(const FatfsDiskDriver* driver, char* path, uint8_t lun) {
    if (!driver || !path || linked.count >= FATFS_MAX_DRIVERS) return 1;
    const uint8_t n = linked.count++;
    linked.driver[n] = driver;
    linked.lun[n] = lun;
    path[0] = char('0' + n);
    path[1] = ':';
    path[2] = '/';
    path[3] = 0;
    return 0;
}

uint8_t FATFS_GetAttachedDriversNbr(void) { return linked.count; }

DSTATUS disk_initialize(BYTE pdrv) {
    const FatfsDiskDriver* d = driver_of(pdrv);
    // A drive with no driver reports itself as not initialized; the transfer calls answer
    // RES_PARERR instead.
    return d ? d->disk_initialize(linked.lun[pdrv]) : DSTATUS(STA_NOINIT);
}

DSTATUS disk_status(BYTE pdrv) {
    const FatfsDiskDriver* d = driver_of(pdrv);
    return d ? d->disk_status(linked.lun[pdrv]) : DSTATUS(STA_NOINIT);
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    const FatfsDiskDriver* d = driver_of(pdrv);
    return d ? d->disk_read(linked.lun[pdrv], buff, sector, count) : RES_PARERR;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    const FatfsDiskDriver* d = driver_of(pdrv);
    return d ? d->disk_write(linked.lun[pdrv], buff, sector, count) : RES_PARERR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    const FatfsDiskDriver* d = driver_of(pdrv);
    return d ? d->disk_ioctl(linked.lun[pdrv], cmd, buff) : RES_PARERR;
}
