// The package manifest (update.json): parsed from memory, its paths made
// absolute and checked, and the whole load from the card as the updater
// runs it.
#include "lib/opal/core/opal_string.h"
#include "lib/toolbox/update_lib/update_config.h"
#include "tests/fuzz/fuzz_device.h"

namespace {
constexpr const char* kManifestPath = "/ext/pkg/update.json";
}

void fuzz_device_setup(Storage*) {
    const uint8_t nothing = 0;
    fuzz_card_write("/ext/pkg/.keep", &nothing, 0);
}

void fuzz_device_one(Storage*, const uint8_t* data, size_t size) {
    // The reader of the card file never hands the parser an empty text.
    UpdateManifest* manifest = updater_manifest_alloc();
    if (size > 0 && updater_manifest_init_from_memory(manifest, reinterpret_cast<const char*>(data), size)) {
        updater_manifest_prefix_paths(manifest, "/ext/pkg");
        (void)updater_manifest_paths_are_contained(manifest);
        (void)updater_manifest_get_target(manifest);
        (void)updater_manifest_get_version(manifest);
    }
    updater_manifest_free(manifest);

    fuzz_card_write(kManifestPath, data, size);
    UpdateConfig* config = update_config_alloc();
    (void)update_config_load(config, kManifestPath);
    update_config_free(config);
}
