// A file-system driver for tests: letter C (or another) over a host folder.
// Records the paths it is asked to open.
#pragma once

#include <string>
#include <vector>

#include "deps/lvgl/lvgl.h"

namespace lvgl_test {

class HostFs {
public:
    HostFs(char letter, std::string root);
    const std::vector<std::string>& opened() const { return opened_; }
    std::string write(const std::string& rel, const std::vector<uint8_t>& bytes) const;

private:
    static void* open_cb(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode);
    static lv_fs_res_t close_cb(lv_fs_drv_t* drv, void* f);
    static lv_fs_res_t read_cb(lv_fs_drv_t* drv, void* f, void* buf, uint32_t btr, uint32_t* br);
    static lv_fs_res_t seek_cb(lv_fs_drv_t* drv, void* f, uint32_t pos, lv_fs_whence_t whence);
    static lv_fs_res_t tell_cb(lv_fs_drv_t* drv, void* f, uint32_t* pos);
    lv_fs_drv_t drv_{};
    std::string root_;
    std::vector<std::string> opened_;
};

} // namespace lvgl_test
