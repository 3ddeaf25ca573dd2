/*
 * Serves the graphics library's file calls from a host folder. The constructor registers a driver
 * that points back into the object, so a HostFs has to stay at its address while the library can
 * call it. open_cb finds the object through user_data and hands back a FILE*, which the other
 * callbacks take as their handle until close_cb closes it.
 */
#include "tests/lvgl/support/lvgl_test_fs.h"

#include <cstdio>
#include <filesystem>

namespace lvgl_test {

HostFs::HostFs(char letter, std::string root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
    lv_fs_drv_init(&drv_);
    drv_.letter = letter;
    drv_.open_cb = open_cb;
    drv_.close_cb = close_cb;
    drv_.read_cb = read_cb;
    drv_.seek_cb = seek_cb;
    drv_.tell_cb = tell_cb;
    drv_.user_data = this;
    lv_fs_drv_register(&drv_);
}

std::string HostFs::write(const std::string& rel, const std::vector<uint8_t>& bytes) const {
    // Root and name are joined as they are, so one of them has to supply the separator.
    std::string path = root_ + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = fopen(path.c_str(), "wb");
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return rel;
}

void* HostFs::open_cb(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    auto* self = static_cast<HostFs*>(drv->user_data);
    // Noted before the attempt, so a path that fails to open is listed too.
    self->opened_.emplace_back(path);
    return fopen((self->root_ + path).c_str(), mode == LV_FS_MODE_RD ? "rb" : "r+b");
}

lv_fs_res_t HostFs::close_cb(lv_fs_drv_t*, void* f) {
    fclose(static_cast<FILE*>(f));
    return LV_FS_RES_OK;
}

lv_fs_res_t HostFs::read_cb(lv_fs_drv_t*, void* f, void* buf, uint32_t btr, uint32_t* br) {
    *br = uint32_t(fread(buf, 1, btr, static_cast<FILE*>(f)));
    return LV_FS_RES_OK;
}

lv_fs_res_t HostFs::seek_cb(lv_fs_drv_t*, void* f, uint32_t pos, lv_fs_whence_t whence) {
    int w = whence == LV_FS_SEEK_SET ? SEEK_SET : whence == LV_FS_SEEK_CUR ? SEEK_CUR : SEEK_END;
    return fseek(static_cast<FILE*>(f), long(pos), w) == 0 ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

lv_fs_res_t HostFs::tell_cb(lv_fs_drv_t*, void* f, uint32_t* pos) {
    *pos = uint32_t(ftell(static_cast<FILE*>(f)));
    return LV_FS_RES_OK;
}

} // namespace lvgl_test
