// The graphics library's file-system driver over the storage API.
//
// Storage results map to LV_FS_RES_OK or LV_FS_RES_HW_ERR. Files are always
// opened as existing files (the driver never creates one); reads, writes and
// tell report no error (a short count at the end is not one).
#include "lib/lvgl_addons/fs/lv_fs.h"

#include "applications/services/storage/storage.h"
#include "lib/opal/core/record.h"

namespace {

lv_fs_res_t result(bool ok) { return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR; }

Storage* storage_of(lv_fs_drv_t* drv) { return static_cast<Storage*>(drv->user_data); }

void* lv_storage_fs_open(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    File* file = storage_file_alloc(storage_of(drv));
    FS_AccessMode access = mode == LV_FS_MODE_RD ? FSAM_READ : FSAM_READ_WRITE;
    if (!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

lv_fs_res_t lv_storage_fs_close(lv_fs_drv_t*, void* file_p) {
    File* file = static_cast<File*>(file_p);
    bool ok = storage_file_close(file);
    storage_file_free(file);
    return result(ok);
}

lv_fs_res_t lv_storage_fs_read(lv_fs_drv_t*, void* file_p, void* buf, uint32_t btr, uint32_t* br) {
    *br = uint32_t(storage_file_read(static_cast<File*>(file_p), buf, btr));
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_storage_fs_write(lv_fs_drv_t*, void* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
    *bw = uint32_t(storage_file_write(static_cast<File*>(file_p), buf, btw));
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_storage_fs_seek(lv_fs_drv_t*, void* file_p, uint32_t pos, lv_fs_whence_t whence) {
    File* file = static_cast<File*>(file_p);
    uint64_t current = storage_file_tell(file);
    uint64_t size = storage_file_size(file);
    uint64_t target = 0;
    switch (whence) {
    case LV_FS_SEEK_SET: target = pos; break;
    case LV_FS_SEEK_CUR: target = current + pos; break;
    case LV_FS_SEEK_END: target = size >= pos ? size - pos : 0; break;
    default: target = 0; break;
    }
    return result(storage_file_seek(file, uint32_t(target), true));
}

lv_fs_res_t lv_storage_fs_tell(lv_fs_drv_t*, void* file_p, uint32_t* pos_p) {
    *pos_p = uint32_t(storage_file_tell(static_cast<File*>(file_p)));
    return LV_FS_RES_OK;
}

void* lv_storage_fs_dir_open(lv_fs_drv_t* drv, const char* path) {
    File* dir = storage_file_alloc(storage_of(drv));
    if (!storage_dir_open(dir, path)) {
        storage_file_free(dir);
        return nullptr;
    }
    return dir;
}

// Names come bare (no directory marker); the end of the directory is a
// failure result. The storage call takes a 16-bit length: a larger buffer is
// offered as 65535 bytes rather than as its length cut to 16 bits.
lv_fs_res_t lv_storage_fs_dir_read(lv_fs_drv_t*, void* dir_p, char* fn, uint32_t fn_len) {
    uint16_t len = fn_len > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(fn_len);
    return result(storage_dir_read(static_cast<File*>(dir_p), nullptr, fn, len));
}

lv_fs_res_t lv_storage_fs_dir_close(lv_fs_drv_t*, void* dir_p) {
    File* dir = static_cast<File*>(dir_p);
    bool ok = storage_dir_close(dir);
    storage_file_free(dir);
    return result(ok);
}

} // namespace

lv_fs_drv_t lv_storage_fs_driver = {
    'C',     // letter
    0,       // cache_size: the library keeps no read cache
    nullptr, // ready_cb
    lv_storage_fs_open, lv_storage_fs_close, lv_storage_fs_read, lv_storage_fs_write, lv_storage_fs_seek,
    lv_storage_fs_tell, lv_storage_fs_dir_open, lv_storage_fs_dir_read, lv_storage_fs_dir_close,
    nullptr, // user_data: the Storage*, set at init
};

void lv_storage_driver_init(void) {
    lv_storage_fs_driver.user_data = opal_record_open(RECORD_STORAGE);
    lv_fs_drv_register(&lv_storage_fs_driver);
}
