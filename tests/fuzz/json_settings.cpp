// JSON settings files: numbers and switches read with defaults, written, and
// the document written back.
#include "lib/toolbox/json_helper.h"
#include "tests/fuzz/fuzz_device.h"

namespace {
constexpr const char* kSettingsPath = "/ext/settings.json";
}

void fuzz_device_setup(Storage*) {}

void fuzz_device_one(Storage*, const uint8_t* data, size_t size) {
    (void)json_text_is_bounded(reinterpret_cast<const char*>(data), size);

    // The result of the bound check above is dropped, so text of any shape, even an empty input,
    // still goes on to the file reader.
    fuzz_card_write(kSettingsPath, data, size);
    JsonConfig* config = json_config_alloc();
    // Any status but the error one goes on to the reads; the config is freed on both paths.
    if (json_config_open(config, kSettingsPath) != JsonConfigStatusError) {
        int brightness = 0;
        const int brightness_default = 255;
        (void)json_config_read_int(config, "brightness", &brightness, &brightness_default);
        // This key is read with no default, unlike the other two.
        int other = 7;
        (void)json_config_read_int(config, "volume", &other, nullptr);
        bool enabled = false;
        const bool enabled_default = true;
        (void)json_config_read_bool(config, "enabled", &enabled, &enabled_default);
        (void)json_config_write_int(config, "contrast", 12);
    }
    (void)json_config_free(config);

    // This read takes the path, not the config freed above, so it works on the file as the first
    // pass left it.
    int value = 0;
    const int fallback = 1;
    (void)json_config_read_single_int(kSettingsPath, "brightness", &value, &fallback);
}
