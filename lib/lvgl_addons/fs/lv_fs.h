// The graphics library's file-system driver over the storage service: drive
// letter C, so that plain storage paths ("/ext/apps_assets/...") and the same
// paths behind "C:" reach the same files. Handles given to the library are
// storage File handles.
//
// Every callback is a blocking request to the storage thread; they run on
// whatever thread calls the library.
#pragma once

#include "deps/lvgl/lvgl.h"

// The driver record (registered once; user_data is the Storage*).
extern lv_fs_drv_t lv_storage_fs_driver;

// Opens the record "storage" (kept open for ever) and registers the driver.
void lv_storage_driver_init(void);
