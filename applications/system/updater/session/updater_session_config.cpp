// The session file over the JSON settings helper.

#include "applications/system/updater/session/updater_session_config.h"

#include <stddef.h>

#include "applications/services/storage/storage.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/record.h"
#include "lib/toolbox/json_helper.h"

namespace {

// Loads the update switches from a JSON file and removes that file. A constant table pairs each
// key with the bool member it fills, and both the fallback and the normal read walk that table. A
// new switch therefore needs its row here, or a load leaves its member unset.
struct SessionKey {
    const char* key;
    bool UpdaterSessionConfig::*field;
};

// In file order.
constexpr SessionKey kSessionKeys[] = {
    {"do_update_u5_firmware", &UpdaterSessionConfig::do_update_u5_firmware},
    {"do_update_917_firmware", &UpdaterSessionConfig::do_update_917_firmware},
    {"do_update_917_radio_stack", &UpdaterSessionConfig::do_update_917_radio_stack},
    {"do_update_resources", &UpdaterSessionConfig::do_update_resources},
};

constexpr bool kSwitchDefault = true;

} // namespace

bool updater_session_config_load(UpdaterSessionConfig* config) {
    opal_check(config);
    JsonConfig* json = json_config_alloc();
    const JsonConfigStatus open_status = json_config_open(json, UPDATER_SESSION_CONFIG_PATH);
    if (open_status == JsonConfigStatusError) {
        for (const SessionKey& k : kSessionKeys) config->*k.field = kSwitchDefault;
        // The status of this free is ignored because the load has already failed.
        json_config_free(json);
        return false;
    }
    for (const SessionKey& k : kSessionKeys) {
        json_config_read_bool(json, k.key, &(config->*k.field), &kSwitchDefault);
    }
    // Freeing the handle also yields the write-back status, so it decides the result even after
    // every key was read.
    const JsonConfigStatus write_status = json_config_free(json);
    return write_status != JsonConfigStatusError;
}

bool updater_session_config_delete(void) {
    Storage* storage = static_cast<Storage*>(opal_record_open(RECORD_STORAGE));
    const FS_Error error = storage_common_remove(storage, UPDATER_SESSION_CONFIG_PATH);
    // Closed before the result is judged, so success and failure both release the record.
    opal_record_close(RECORD_STORAGE);
    return error == FSE_OK || error == FSE_NOT_EXIST;
}
