// The session file: four switches read from JSON, completed and written back.
#include <cstring>

#include "applications/system/updater/session/updater_session_config.h"
#include "tests/fuzz/fuzz_device.h"

void fuzz_device_setup(Storage*) {}

void fuzz_device_one(Storage*, const uint8_t* data, size_t size) {
    fuzz_card_write(UPDATER_SESSION_CONFIG_PATH, data, size);
    UpdaterSessionConfig config;
    memset(&config, 0x5A, sizeof(config));
    updater_session_config_load(&config);
    // Every switch is set, whatever the file held.
    const bool* flags[] = {&config.do_update_u5_firmware, &config.do_update_917_firmware,
        &config.do_update_917_radio_stack, &config.do_update_resources};
    for (const bool* flag : flags) {
        if (*reinterpret_cast<const uint8_t*>(flag) > 1) __builtin_trap();
    }
    // The file written back is read again as the next boot would.
    updater_session_config_load(&config);
}
