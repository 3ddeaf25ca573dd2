// The pointer file: the manifest's path, read as stored.
#include <cstring>

#include "lib/opal/core/opal_string.h"
#include "lib/toolbox/update_lib/update_config.h"
#include "tests/fuzz/fuzz_device.h"

void fuzz_device_setup(Storage*) {}

void fuzz_device_one(Storage* storage, const uint8_t* data, size_t size) {
    fuzz_card_write(UPDATE_CONFIG_POINTER_PATH, data, size);
    OpalString* path = opal_string_alloc();
    if (update_config_read_pointer_file(storage, path)) {
        // At most 255 bytes, and a C string of that length.
        const char* text = opal_string_get_cstr(path);
        if (strlen(text) > 255) __builtin_trap();
    }
    opal_string_free(path);
}
