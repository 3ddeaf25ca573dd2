#pragma once
// The disk calls the FAT file system makes: one physical drive per number,
// 512-byte sectors. Provided by the system's disk glue (or by a test).

#include "ff.h"

typedef BYTE DSTATUS;

typedef enum {
    RES_OK = 0, // done
    RES_ERROR,  // read/write failed
    RES_WRPRT,  // the disk refuses writes
    RES_NOTRDY, // the disk is not ready
    RES_PARERR, // unknown drive or request
} DRESULT;

// Status bits.
#define STA_NOINIT 0x01  // not initialised (or gone)
#define STA_NODISK 0x02  // no medium
#define STA_PROTECT 0x04 // write protected

// disk_ioctl requests.
#define CTRL_SYNC 0        // finish pending writes (no data)
#define GET_SECTOR_COUNT 1 // LBA_t: sectors on the drive
#define GET_SECTOR_SIZE 2  // WORD: bytes per sector
#define GET_BLOCK_SIZE 3   // DWORD: erase block in sectors (1 when unknown)

DSTATUS disk_initialize(BYTE pdrv);
DSTATUS disk_status(BYTE pdrv);
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff);
