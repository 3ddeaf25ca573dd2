// The card's FAT back end: the storage service's operation table over the
// FAT file system, one FAT volume per storage.
//
// Every handle operation stores the FAT result in the handle's
// internal_error_id and its FS_Error in error_id; a bool answer is true
// exactly when that error is FSE_OK. The per-handle FAT object is attached
// before the FAT call runs, so a failed open still has one for its close.
#include "applications/services/storage/storages/storage_ext_sdmmc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "applications/services/storage/storage_i.h"
#include "deps/fatfs/ff.h"
#include "deps/fatfs/ff_unicode.h"
#include "fatfs/fatfs.h"
#include "fatfs/user_diskio.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "opal_hal/opal_hal_sdmmc.h"

namespace {

constexpr const char* kTag = "StorageExt";
constexpr const char* kVolumeLabel = "Bramble SD";
constexpr LBA_t kBkpPartitionSectors = 0x80000; // 256 MiB
constexpr UINT kWorkSize = 512;
constexpr uint64_t SECTOR_SIZE = 512;

// The back end's state of one storage.
struct SDData {
    // FatFs keeps this pointer after f_mount, so the object must outlive the mount.
    FATFS* fs;  // the volume object
    char* path; // volume prefix "N:/" (4 bytes)
};

struct ErrorRow {
    FRESULT result;
    FS_Error error;
};

// Results not listed here are internal errors.
constexpr ErrorRow error_rows[] = {
    {FR_OK, FSE_OK},
    {FR_NOT_READY, FSE_NOT_READY},
    {FR_NO_FILE, FSE_NOT_EXIST},
    {FR_NO_PATH, FSE_NOT_EXIST},
    {FR_NO_FILESYSTEM, FSE_NOT_EXIST},
    {FR_INVALID_NAME, FSE_INVALID_NAME},
    {FR_DENIED, FSE_DENIED},
    {FR_EXIST, FSE_EXIST},
    {FR_INVALID_OBJECT, FSE_INVALID_PARAMETER},
    {FR_INVALID_PARAMETER, FSE_INVALID_PARAMETER},
};

struct OpenModeRow {
    uint8_t open_mode; // FS_OpenMode bit
    BYTE fatfs_mode;
};

// FA_OPEN_EXISTING is zero in FatFs, so a request with no open-mode bit at all behaves like
// FSOM_OPEN_EXISTING.
constexpr OpenModeRow open_mode_rows[] = {
    {FSOM_OPEN_EXISTING, FA_OPEN_EXISTING},
    {FSOM_OPEN_ALWAYS, FA_OPEN_ALWAYS},
    {FSOM_OPEN_APPEND, FA_OPEN_APPEND},
    {FSOM_CREATE_NEW, FA_CREATE_NEW},
    {FSOM_CREATE_ALWAYS, FA_CREATE_ALWAYS},
};

SDData* sd_data(StorageData* storage) { return static_cast<SDData*>(storage->data); }

// Keeps the raw FatFs code beside the service's error, because several FatFs codes fold into one
// FS_Error.
bool set_result(File* file, FRESULT res) {
    file->internal_error_id = res;
    file->error_id = storage_ext_parse_error(res);
    return file->error_id == FSE_OK;
}

// The cast is unchecked: files and directories share the same slot of the handle, so the handle
// must have been opened with ext_file_open.
FIL* file_object(StorageData* storage, File* file) {
    return static_cast<FIL*>(storage_get_storage_file_data(file, storage));
}

DIR* dir_object(StorageData* storage, File* file) {
    return static_cast<DIR*>(storage_get_storage_file_data(file, storage));
}

// Only the directory attribute is passed on; read-only, hidden and the other FAT attributes are
// dropped.
void fill_file_info(FileInfo* info, const FILINFO* fi) {
    info->flags = (fi->fattrib & AM_DIR) ? FSF_DIRECTORY : 0;
    info->size = fi->fsize;
}

// ---- File operations ----

bool ext_file_open(
    StorageData* storage, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    BYTE mode = 0;
    if (access_mode & FSAM_READ) mode |= FA_READ;
    if (access_mode & FSAM_WRITE) mode |= FA_WRITE;
    for (const OpenModeRow& row : open_mode_rows) {
        if (open_mode & row.open_mode) mode |= row.fatfs_mode;
    }
    FIL* fil = static_cast<FIL*>(malloc(sizeof(FIL)));
    storage_set_storage_file_data(file, fil, storage);
    return set_result(file, f_open(fil, path, mode));
}

// The result is taken before the FIL is freed, and the FIL goes whatever f_close answers, so a
// close that reports an error must not be repeated.
bool ext_file_close(StorageData* storage, File* file) {
    FIL* fil = file_object(storage, file);
    const bool ok = set_result(file, f_close(fil));
    free(fil);
    storage_set_storage_file_data(file, nullptr, storage);
    return ok;
}

// Reaching the end of the file is no error: the count is then smaller than asked, or 0, with
// FSE_OK. The cast back loses nothing, since FatFs reads no more than bytes_to_read.
uint16_t ext_file_read(StorageData* storage, File* file, void* buff, uint16_t bytes_to_read) {
    UINT br = 0;
    set_result(file, f_read(file_object(storage, file), buff, bytes_to_read, &br));
    return uint16_t(br);
}

// A full volume shows up as a count below bytes_to_write while f_write still returns FR_OK, so
// callers must compare the count as well as the error.
uint16_t ext_file_write(StorageData* storage, File* file, const void* buff, uint16_t bytes_to_write) {
    UINT bw = 0;
    set_result(file, f_write(file_object(storage, file), buff, bytes_to_write, &bw));
    return uint16_t(bw);
}

// The offset is unsigned, so a relative seek only goes forward: from position 100 an offset of 20
// gives 120. FatFs stops at the end of a file opened for reading only, but extends one opened for
// writing.
bool ext_file_seek(StorageData* storage, File* file, uint32_t offset, bool from_start) {
    FIL* fil = file_object(storage, file);
    const FSIZE_t target = from_start ? FSIZE_t(offset) : FSIZE_t(f_tell(fil)) + offset;
    return set_result(file, f_lseek(fil, target));
}

uint64_t ext_file_tell(StorageData* storage, File* file) {
    file->error_id = FSE_OK;
    return f_tell(file_object(storage, file));
}

// Cuts the file at its current position, so the caller has to seek to the wanted length first.
bool ext_file_truncate(StorageData* storage, File* file) {
    return set_result(file, f_truncate(file_object(storage, file)));
}

uint64_t ext_file_size(StorageData* storage, File* file) {
    file->error_id = FSE_OK;
    return f_size(file_object(storage, file));
}

bool ext_file_sync(StorageData* storage, File* file) { return set_result(file, f_sync(file_object(storage, file))); }

// An empty file is at its end at once, as both values are 0.
bool ext_file_eof(StorageData* storage, File* file) {
    const FIL* fil = file_object(storage, file);
    file->error_id = FSE_OK;
    file->internal_error_id = 0;
    return f_tell(fil) == f_size(fil);
}

// ---- Directory operations ----

bool ext_dir_open(StorageData* storage, File* file, const char* path) {
    DIR* dir = static_cast<DIR*>(malloc(sizeof(DIR)));
    storage_set_storage_file_data(file, dir, storage);
    return set_result(file, f_opendir(dir, path));
}

// Same order as ext_file_close: result first, then the DIR is freed and detached even if
// f_closedir failed.
bool ext_dir_close(StorageData* storage, File* file) {
    DIR* dir = dir_object(storage, file);
    const bool ok = set_result(file, f_closedir(dir));
    free(dir);
    storage_set_storage_file_data(file, nullptr, storage);
    return ok;
}

bool ext_dir_read(StorageData* storage, File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    FILINFO fi;
    if (!set_result(file, f_readdir(dir_object(storage, file), &fi))) return false;
    if (fileinfo) fill_file_info(fileinfo, &fi);
    if (name && name_length > 0) snprintf(name, name_length, "%s", fi.fname);
    if (fi.fname[0] == 0) {
        file->error_id = FSE_NOT_EXIST;
        return false;
    }
    return true;
}

bool ext_dir_rewind(StorageData* storage, File* file) {
    // A null FILINFO makes f_readdir rewind the directory instead of reading an entry.
    return set_result(file, f_readdir(dir_object(storage, file), nullptr));
}

// ---- Path operations ----

FS_Error ext_common_stat(StorageData* storage, const char* path, FileInfo* fileinfo) {
    (void)storage;
    FILINFO fi;
    const FRESULT res = f_stat(path, &fi);
    if (res == FR_OK && fileinfo) fill_file_info(fileinfo, &fi);
    return storage_ext_parse_error(res);
}

// Removes files and empty directories alike; a directory with entries gives FR_DENIED, hence
// FSE_DENIED.
FS_Error ext_common_remove(StorageData* storage, const char* path) {
    (void)storage;
    return storage_ext_parse_error(f_unlink(path));
}

// Creates the last path element only: a missing parent gives FSE_NOT_EXIST, an existing name
// FSE_EXIST.
FS_Error ext_common_mkdir(StorageData* storage, const char* path) {
    (void)storage;
    return storage_ext_parse_error(f_mkdir(path));
}

FS_Error ext_common_fs_info(StorageData* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space) {
    (void)storage;
    DWORD free_clusters = 0;
    FATFS* fs = nullptr;
    const FRESULT res = f_getfree(fs_path, &free_clusters, &fs);
    if (res == FR_OK) {
        const uint64_t cluster_bytes = uint64_t(fs->csize) * SECTOR_SIZE;
        if (total_space) *total_space = uint64_t(fs->n_fatent - 2) * cluster_bytes;
        if (free_space) *free_space = uint64_t(free_clusters) * cluster_bytes;
    }
    return storage_ext_parse_error(res);
}

bool ext_common_equivalent_path(const char* path1, const char* path2) { return storage_ext_paths_equal(path1, path2); }

// ---- Volume operations ----

FS_Error ext_storage_mount(StorageData* storage) { return storage_ext_sdmmc_mount(storage); }

FS_Error ext_storage_unmount(StorageData* storage) { return storage_ext_sdmmc_unmount(storage); }

FS_Error ext_storage_format(StorageData* storage) {
    SDData* sd = sd_data(storage);
    BYTE* work = static_cast<BYTE*>(malloc(kWorkSize));
    FRESULT res = f_mkfs(sd->path, FM_ANY, 0, work, kWorkSize);
    free(work);
    storage->status = StorageStatusNotAccessible;
    if (res == FR_OK) {
        storage->status = StorageStatusNoFS;
        // The label goes to the same volume: its drive prefix ("N:") first.
        char label[16];
        snprintf(label, sizeof(label), "%c:%s", sd->path[0], kVolumeLabel);
        res = f_setlabel(label);
    }
    if (res == FR_OK) {
        storage->status = StorageStatusNotMounted;
        res = f_mount(sd->fs, sd->path, 1);
    }
    if (res == FR_OK) storage->status = StorageStatusOK;
    return storage_ext_parse_error(res);
}

FS_Error ext_storage_info(StorageData* storage, SDInfo* info) {
    SDData* sd = sd_data(storage);
    memset(info, 0, sizeof(*info));
    FRESULT res = f_getlabel(sd->path, info->label, nullptr);
    if (res == FR_OK) {
        DWORD free_clusters = 0;
        FATFS* fs = nullptr;
        res = f_getfree(sd->path, &free_clusters, &fs);
        if (res == FR_OK) {
            info->fs_type = fs->fs_type >= FS_FAT12 && fs->fs_type <= FS_EXFAT ? SDFsType(fs->fs_type) : FST_UNKNOWN;
            info->kb_total = uint32_t(uint64_t(fs->n_fatent - 2) * fs->csize / 1024 * SECTOR_SIZE);
            info->kb_free = uint32_t(uint64_t(free_clusters) * fs->csize / 1024 * SECTOR_SIZE);
            info->cluster_size = fs->csize;
            info->sector_size = SECTOR_SIZE;
        }
    }
    OpalHalSdInfo card;
    if (opal_hal_sdmmc_get_card_info(&card)) {
        info->manufacturer_id = card.manufacturer_id;
        memcpy(info->oem_id, card.oem_id, sizeof(info->oem_id));
        memcpy(info->product_name, card.product_name, sizeof(info->product_name));
        info->product_revision_major = card.product_revision_major;
        info->product_revision_minor = card.product_revision_minor;
        info->product_serial_number = card.product_serial_number;
        info->manufacturing_month = card.manufacturing_month;
        info->manufacturing_year = card.manufacturing_year;
    }
    return storage_ext_parse_error(res);
}

const char* ext_storage_prefix(StorageData* storage) { return sd_data(storage)->path; }

const FS_Api fs_api = {
    .file =
        {
            .open = ext_file_open,
            .close = ext_file_close,
            .read = ext_file_read,
            .write = ext_file_write,
            .seek = ext_file_seek,
            .tell = ext_file_tell,
            .truncate = ext_file_truncate,
            .size = ext_file_size,
            .sync = ext_file_sync,
            .eof = ext_file_eof,
        },
    .dir =
        {
            .open = ext_dir_open,
            .close = ext_dir_close,
            .read = ext_dir_read,
            .rewind = ext_dir_rewind,
        },
    .common =
        {
            .stat = ext_common_stat,
            .remove = ext_common_remove,
            .mkdir = ext_common_mkdir,
            .fs_info = ext_common_fs_info,
            .equivalent_path = ext_common_equivalent_path,
        },
    .storage =
        {
            .mount = ext_storage_mount,
            .unmount = ext_storage_unmount,
            .format = ext_storage_format,
            .info = ext_storage_info,
            .prefix = ext_storage_prefix,
        },
};

} // namespace

FS_Error storage_ext_parse_error(int fatfs_result) {
    for (const ErrorRow& row : error_rows) {
        if (row.result == fatfs_result) return row.error;
    }
    return FSE_INTERNAL;
}

void storage_ext_sdmmc_init(StorageData* storage, uint8_t volume) {
    opal_check(volume < FF_VOLUMES);
    SDData* sd = static_cast<SDData*>(malloc(sizeof(SDData)));
    sd->fs = static_cast<FATFS*>(malloc(sizeof(FATFS)));
    sd->path = static_cast<char*>(malloc(4));
    if (FATFS_LinkDriverEx(&sd_fatfs_driver, sd->path, volume) != 0) {
        // The drive table is full (the back end was attached before): the
        // volume keeps its own prefix.
        snprintf(sd->path, 4, "%u:/", unsigned(volume));
    }
    storage->fs_api = &fs_api;
    storage->data = sd;
}

FS_Error storage_ext_sdmmc_init_bsp(void) { return opal_hal_sdmmc_init_card() ? FSE_OK : FSE_NOT_READY; }

FS_Error storage_ext_sdmmc_mount(StorageData* storage) {
    SDData* sd = sd_data(storage);
    const FRESULT res = f_mount(sd->fs, sd->path, 1);
    if (res == FR_OK) storage->status = StorageStatusOK;
    return storage_ext_parse_error(res);
}

FS_Error storage_ext_sdmmc_unmount(StorageData* storage) {
    const FRESULT res = f_mount(nullptr, sd_data(storage)->path, 0);
    if (res == FR_OK) storage->status = StorageStatusNotReady;
    return storage_ext_parse_error(res);
}

FS_Error storage_ext_sdmmc_mk_partititons(void) {
    LBA_t sectors = 0;
    const DRESULT dres = disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
    if (dres != RES_OK) {
        OPAL_LOG_E(kTag, "disk_ioctl failed: %d", int(dres));
        return FSE_INTERNAL;
    }
    BYTE* work = static_cast<BYTE*>(malloc(kWorkSize));
    FRESULT res;
    // A card without room for the main partition cannot take the layout
    // (the size table would wrap or read as a percentage).
    if (sectors <= kBkpPartitionSectors + 100) {
        res = FR_INVALID_PARAMETER;
    } else {
        const LBA_t sizes[4] = {kBkpPartitionSectors, sectors - kBkpPartitionSectors, 0, 0};
        res = f_fdisk(0, sizes, work);
    }
    if (res != FR_OK) {
        OPAL_LOG_E(kTag, "f_fdisk failed: %d", int(res));
    } else if ((res = f_mkfs("0:/", FM_EXFAT, 0, work, kWorkSize)) != FR_OK) {
        OPAL_LOG_E(kTag, "f_mkfs \"0:/\" failed: %d", int(res));
    } else if ((res = f_mkfs("1:/", FM_EXFAT, 0, work, kWorkSize)) != FR_OK) {
        OPAL_LOG_E(kTag, "f_mkfs \"1:/\" failed: %d", int(res));
    }
    free(work);
    return storage_ext_parse_error(res);
}

bool storage_ext_paths_equal(const char* path1, const char* path2) {
    // The volume's own rule: each code page 850 byte as its character,
    // upper-cased as FatFs upper-cases long names (and exFAT its up-case table).
    for (;; path1++, path2++) {
        if (ff_uni_upper(ff_oem_to_uni(BYTE(*path1))) != ff_uni_upper(ff_oem_to_uni(BYTE(*path2)))) return false;
        if (*path1 == 0) return true;
    }
}
