// SD card disk driver over the SD/MMC host driver.
#include "fatfs/user_diskio.h"

#include "opal_hal/opal_hal_sdmmc.h"

namespace {

constexpr size_t kSdTimeoutMs = 10000;

// Always ready: the storage service brought the card up at start.
DSTATUS sd_initialize(BYTE lun) {
    (void)lun;
    return 0;
}

DSTATUS sd_status(BYTE lun) {
    (void)lun;
    // Asks the host on each call, so a card that stops answering shows up as not initialized.
    return opal_hal_sd_alive() ? 0 : STA_NOINIT;
}

DRESULT sd_read(BYTE lun, BYTE* buff, LBA_t sector, UINT count) {
    (void)lun;
    return opal_hal_sdmmc_read_blocks(buff, sector, count, kSdTimeoutMs) ? RES_OK : RES_ERROR;
}

DRESULT sd_write(BYTE lun, const BYTE* buff, LBA_t sector, UINT count) {
    (void)lun;
    return opal_hal_sdmmc_write_blocks(buff, sector, count, kSdTimeoutMs) ? RES_OK : RES_ERROR;
}

DRESULT sd_ioctl(BYTE lun, BYTE cmd, void* buff) {
    (void)lun;
    if (!opal_hal_sd_alive()) return RES_NOTRDY;
    OpalHalSdInfo info;
    switch (cmd) {
    case CTRL_SYNC: return RES_OK;
    case GET_SECTOR_COUNT:
        opal_hal_sdmmc_get_card_info(&info);
        *static_cast<LBA_t*>(buff) = info.logical_block_count;
        return RES_OK;
    case GET_SECTOR_SIZE:
        opal_hal_sdmmc_get_card_info(&info);
        *static_cast<WORD*>(buff) = WORD(info.logical_block_size);
        return RES_OK;
    case GET_BLOCK_SIZE:
        opal_hal_sdmmc_get_card_info(&info);
        *static_cast<DWORD*>(buff) = info.logical_block_size;
        return RES_OK;
    default: return RES_PARERR;
    }
}

} // namespace

const FatfsDiskDriver sd_fatfs_driver = {
    sd_initialize,
    sd_status,
    sd_read,
    sd_write,
    sd_ioctl,
};
