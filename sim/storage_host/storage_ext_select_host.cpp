// The back end's entry points on the virtual device: a card given as host
// directories is served by the host-directory back end, a card given as a
// disk image by the FAT back end over the SD card model (as on the device).
// The choice is made before the storage service starts and holds for the run.
#include <string>

#include "applications/services/storage/storages/storage_ext_sdmmc.h"
#if __has_include("sim/models/sdcard/sim_sdcard.h")
#include "sim/models/sdcard/sim_sdcard.h"
#define STORAGE_HOST_SD_MODEL 1
#endif
#include "sim/storage_host/storage_host.h"
#include "sim/storage_host/storage_host_backends.h"

namespace {

std::string card_image; // empty: host directories

bool image_chosen() { return !card_image.empty(); }

} // namespace

void storage_host_select_reset(void) {
    if (image_chosen()) storage_host_eject_card_image();
    card_image.clear();
}

bool storage_host_set_card_image(const std::string& path, std::string* error) {
    if (path.empty()) {
        if (error) *error = "no card image given";
        return false;
    }
#ifdef STORAGE_HOST_SD_MODEL
    // A caller that put a card of its own kind into the slot keeps it.
    if (!sim_sdcard_is_inserted()) {
        SimSdCardConfig config;
        config.image_path = path;
        if (!sim_sdcard_insert(config, error)) return false;
    }
#else
    if (error) *error = "this build has no SD card model";
    return false;
#endif
    card_image = path;
    return true;
}

void storage_host_eject_card_image(void) {
#ifdef STORAGE_HOST_SD_MODEL
    sim_sdcard_remove();
#endif
}

const std::string& storage_host_card_image(void) { return card_image; }

void storage_ext_init(StorageData* storage, uint8_t volume) {
    if (image_chosen()) {
        storage_ext_sdmmc_init(storage, volume);
    } else {
        storage_host_dir_init(storage, volume);
    }
}

FS_Error storage_ext_init_bsp(void) {
    return image_chosen() ? storage_ext_sdmmc_init_bsp() : storage_host_dir_init_bsp();
}

FS_Error storage_ext_mount(StorageData* storage) {
    return image_chosen() ? storage_ext_sdmmc_mount(storage) : storage_host_dir_mount(storage);
}

FS_Error storage_ext_unmount(StorageData* storage) {
    return image_chosen() ? storage_ext_sdmmc_unmount(storage) : storage_host_dir_unmount(storage);
}

FS_Error storage_ext_mk_partititons(void) {
    return image_chosen() ? storage_ext_sdmmc_mk_partititons() : storage_host_dir_mk_partititons();
}
