// The file-system driver interface: drivers by drive letter and the calls
// that route a path to its driver.
//
// "X:rest" goes to the driver of letter X as "rest"; a path without a drive
// prefix goes unchanged to the default driver (letter C).
#include <string.h>

#include "lv_internal.h"

namespace {

// Picks the driver of a path and the part of the path it is given.
lv_fs_drv_t* route(const char* path, const char** rest) {
    // Only capital letters count as a drive, so "S:/a.bin" reaches driver S as "/a.bin", while
    // "s:/a.bin" goes whole to the default driver.
    char letter = LV_FS_DEFAULT_DRIVE_LETTER;
    *rest = path;
    // Reading path[1] is within bounds even for a one-character path, since path[0] is then a
    // letter and path[1] the terminator.
    if (path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':') {
        letter = path[0];
        *rest = path + 2;
    }
    return lv_fs_get_drv(letter);
}

} // namespace

// Zeroing leaves each callback null, which the calls below read as "not implemented"; a null
// ready_cb instead means always ready.
void lv_fs_drv_init(lv_fs_drv_t* drv) { memset(drv, 0, sizeof(*drv)); }

// Keeps the pointer itself, not a copy, so the driver structure must stay alive and in place while
// it is registered.
void lv_fs_drv_register(lv_fs_drv_t* drv) {
    LV_ASSERT_NULL(drv);
    // The whole table is searched for the letter before a free slot is taken, so registering a
    // letter again replaces its driver and a letter never holds two slots.
    for (lv_fs_drv_t*& slot : lv_global.fs_drivers) {
        if (slot && slot->letter == drv->letter) {
            slot = drv;
            return;
        }
    }
    for (lv_fs_drv_t*& slot : lv_global.fs_drivers) {
        if (!slot) {
            slot = drv;
            return;
        }
    }
    // Reached when every slot holds a driver of another letter; the new one is dropped and the
    // caller learns of it only through the log.
    LV_LOG_ERROR("no room for the driver of letter %c", drv->letter);
}

lv_fs_drv_t* lv_fs_get_drv(char letter) {
    for (lv_fs_drv_t* d : lv_global.fs_drivers) {
        if (d && d->letter == letter) return d;
    }
    return nullptr;
}

bool lv_fs_is_ready(char letter) {
    lv_fs_drv_t* d = lv_fs_get_drv(letter);
    return d && (!d->ready_cb || d->ready_cb(d));
}

lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode) {
    LV_ASSERT_NULL(file_p);
    // Cleared before any check, so after a failed open drv is null and later calls on the file
    // return LV_FS_RES_INV_PARAM instead of reaching a driver.
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    if (!path) return LV_FS_RES_INV_PARAM;
    const char* rest;
    lv_fs_drv_t* drv = route(path, &rest);
    if (!drv) {
        LV_LOG_WARN("no driver for %s", path);
        return LV_FS_RES_NOT_EX;
    }
    if (drv->ready_cb && !drv->ready_cb(drv)) return LV_FS_RES_HW_ERR;
    if (!drv->open_cb) return LV_FS_RES_NOT_IMP;
    void* fd = drv->open_cb(drv, rest, mode);
    // Both null and -1 from a driver mean failure, so a driver with integer handles must not hand
    // out 0 as a valid one.
    if (!fd || fd == reinterpret_cast<void*>(-1)) return LV_FS_RES_UNKNOWN;
    file_p->file_d = fd;
    file_p->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p) {
    if (!file_p->drv) return LV_FS_RES_INV_PARAM;
    // The handle is cleared below whatever the driver answers, so a failed close can't be retried
    // and a second close gives LV_FS_RES_INV_PARAM.
    lv_fs_res_t res = file_p->drv->close_cb ? file_p->drv->close_cb(file_p->drv, file_p->file_d) : LV_FS_RES_NOT_IMP;
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    return res;
}

lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br) {
    uint32_t dummy;
    // Callers may pass null when they don't need the count; the driver still gets a valid pointer,
    // already set to 0 in case it fails without writing it.
    if (!br) br = &dummy;
    *br = 0;
    if (!file_p->drv) return LV_FS_RES_INV_PARAM;
    if (!file_p->drv->read_cb) return LV_FS_RES_NOT_IMP;
    // A short read can still return LV_FS_RES_OK, so callers that need all the bytes must compare
    // the count too, as the image loader does.
    lv_fs_res_t res = file_p->drv->read_cb(file_p->drv, file_p->file_d, buf, btr, br);
    if (*br > btr) *br = btr; // a driver may never report more than asked
    return res;
}

lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
    uint32_t dummy;
    if (!bw) bw = &dummy;
    *bw = 0;
    if (!file_p->drv) return LV_FS_RES_INV_PARAM;
    if (!file_p->drv->write_cb) return LV_FS_RES_NOT_IMP;
    return file_p->drv->write_cb(file_p->drv, file_p->file_d, buf, btw, bw);
}

lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence) {
    if (!file_p->drv) return LV_FS_RES_INV_PARAM;
    if (!file_p->drv->seek_cb) return LV_FS_RES_NOT_IMP;
    return file_p->drv->seek_cb(file_p->drv, file_p->file_d, pos, whence);
}

lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos) {
    *pos = 0;
    if (!file_p->drv) return LV_FS_RES_INV_PARAM;
    if (!file_p->drv->tell_cb) return LV_FS_RES_NOT_IMP;
    return file_p->drv->tell_cb(file_p->drv, file_p->file_d, pos);
}

lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* rddir_p, const char* path) {
    // As with files, a null drv marks a directory that isn't open, and the read and close calls
    // test it.
    rddir_p->dir_d = nullptr;
    rddir_p->drv = nullptr;
    if (!path) return LV_FS_RES_INV_PARAM;
    const char* rest;
    lv_fs_drv_t* drv = route(path, &rest);
    if (!drv) return LV_FS_RES_NOT_EX;
    if (!drv->dir_open_cb) return LV_FS_RES_NOT_IMP;
    void* dd = drv->dir_open_cb(drv, rest);
    if (!dd || dd == reinterpret_cast<void*>(-1)) return LV_FS_RES_UNKNOWN;
    rddir_p->dir_d = dd;
    rddir_p->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* rddir_p, char* fn, uint32_t fn_len) {
    // Leaves an empty name if the call fails before the driver is asked; a zero-length buffer is
    // not touched.
    if (fn_len) fn[0] = 0;
    if (!rddir_p->drv) return LV_FS_RES_INV_PARAM;
    if (!rddir_p->drv->dir_read_cb) return LV_FS_RES_NOT_IMP;
    return rddir_p->drv->dir_read_cb(rddir_p->drv, rddir_p->dir_d, fn, fn_len);
}

lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* rddir_p) {
    if (!rddir_p->drv) return LV_FS_RES_INV_PARAM;
    lv_fs_res_t res =
        rddir_p->drv->dir_close_cb ? rddir_p->drv->dir_close_cb(rddir_p->drv, rddir_p->dir_d) : LV_FS_RES_NOT_IMP;
    rddir_p->dir_d = nullptr;
    rddir_p->drv = nullptr;
    return res;
}
