// Update package configuration: the pointer file, loading the manifest and
// its checks in a fixed order, so that the first failure names the cause.

#include "lib/toolbox/update_lib/update_config.h"

#include <stdlib.h>

#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/record.h"
#include "lib/toolbox/crc32_calc.h"
#include "lib/toolbox/path.h"
#include "opal_hal/opal_hal_version.h"

namespace {

// Locates an update package and decides whether it fits this device. The pointer file yields the
// manifest's path, which is what update_config_load takes; that function parses the manifest,
// makes its paths absolute, then checks containment, version, hardware target and the stage file's
// CRC, stopping at the first failure. One file handle in UpdateConfig is used for the manifest and
// then for the stage, so it has to be closed in between.
constexpr const char* kTag = "Updater";
// The pointer file holds a path; longer content is cut to this many bytes.
constexpr size_t kPointerMaxLength = 255;

} // namespace

// The package being loaded: owns the manifest and one file handle that serves
// the manifest and then the stage file.
struct UpdateConfig {
    Storage* storage;       // the "storage" record
    File* file;             // closed between operations
    UpdateManifest* config; // the parsed manifest, never null
};

// Every field is assigned here because later code uses them without null tests. The storage record
// is opened first, as the file handle is made from it.
UpdateConfig* update_config_alloc(void) {
    UpdateConfig* config = static_cast<UpdateConfig*>(malloc(sizeof(UpdateConfig)));
    config->storage = static_cast<Storage*>(opal_record_open(RECORD_STORAGE));
    config->file = storage_file_alloc(config->storage);
    config->config = updater_manifest_alloc();
    return config;
}

// The file handle goes before the storage record it was made from is closed. A manifest pointer
// obtained from update_config_get_manifest is dead afterwards.
void update_config_free(UpdateConfig* config) {
    opal_check(config);
    updater_manifest_free(config->config);
    storage_file_free(config->file);
    opal_record_close(RECORD_STORAGE);
    free(config);
}

bool update_config_read_pointer_file(Storage* storage, OpalString* manifest_path_output, FS_Error* error_output) {
    opal_check(storage);
    opal_check(manifest_path_output);
    File* file = storage_file_alloc(storage);
    opal_string_reset(manifest_path_output);
    opal_log_print_format(OpalLogLevelDebug, kTag, "Reading ptr: %s", UPDATE_CONFIG_POINTER_PATH);

    bool ok = false;
    FS_Error error = FSE_OK;
    if (!storage_file_open(file, UPDATE_CONFIG_POINTER_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        error = storage_file_get_error(file);
        opal_log_print_format(OpalLogLevelError, kTag, "Ptr open failed: %s, Err: %s", UPDATE_CONFIG_POINTER_PATH,
            storage_error_get_desc(error));
    } else {
        char buffer[kPointerMaxLength + 1] = {};
        const size_t count = storage_file_read(file, buffer, kPointerMaxLength);
        error = storage_file_get_error(file);
        if (error != FSE_OK || count == 0) {
            opal_log_print_format(OpalLogLevelError, kTag, "Ptr read failed: %s, Bytes: %d",
                storage_error_get_desc(error), static_cast<int>(count));
        } else {
            buffer[count] = '\0';
            opal_string_set_str(manifest_path_output, buffer);
            opal_log_print_format(OpalLogLevelDebug, kTag, "Update path read: '%s'", buffer);
            ok = true;
        }
    }
    storage_file_free(file); // closes it when open
    if (error_output != nullptr) *error_output = error;
    return ok;
}

UpdateConfigValidation update_config_load(UpdateConfig* config, const char* update_manifest_path) {
    opal_check(config);
    opal_check(update_manifest_path);
    UpdateManifest* manifest = config->config;

    OpalString* folder = opal_string_alloc();
    path_extract_dirname(update_manifest_path, folder);

    UpdateConfigValidation result = UpdateConfigValidationOK;
    if (!storage_file_open(config->file, update_manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        opal_log_print_format(OpalLogLevelError, kTag, "Failed to open manifest '%s'", update_manifest_path);
        result = UpdateConfigValidationManifestPathInvalid;
    } else if (!updater_manifest_init_from_file(manifest, config->file)) {
        opal_log_print_format(OpalLogLevelError, kTag, "Failed to read manifest '%s'", update_manifest_path);
        result = UpdateConfigValidationManifestInvalid;
    }
    storage_file_close(config->file);
    if (result != UpdateConfigValidationOK) {
        opal_string_free(folder);
        return result;
    }

    updater_manifest_prefix_paths(manifest, opal_string_get_cstr(folder));
    opal_string_free(folder);
    const char* stage_path = opal_string_get_cstr(manifest->updater_stage);
    opal_log_print_format(OpalLogLevelInfo, kTag, "Updater stage from manifest: %s", stage_path);

    // The manifest comes from outside: none of its paths may climb out of the
    // package folder.
    if (!updater_manifest_paths_are_contained(manifest)) {
        opal_log_print_format(OpalLogLevelError, kTag, "Manifest path leaves the package folder");
        return UpdateConfigValidationManifestInvalid;
    }
    if (manifest->version != UPDATE_MANIFEST_VERSION) {
        opal_log_print_format(OpalLogLevelError, kTag, "Manifest version mismatch: expected %d, got %lu",
            static_cast<int>(UPDATE_MANIFEST_VERSION), static_cast<unsigned long>(manifest->version));
        return UpdateConfigValidationOutdatedManifestVersion;
    }
    const uint8_t device_target = opal_hal_version_get_hw_target();
    if (manifest->target != device_target) {
        opal_log_print_format(OpalLogLevelError, kTag, "Target mismatch: manifest for '%u', device is '%u'",
            static_cast<unsigned>(manifest->target), static_cast<unsigned>(device_target));
        return UpdateConfigValidationTargetMismatch;
    }
    if (opal_string_empty(manifest->updater_stage)) {
        opal_log_print_format(OpalLogLevelError, kTag, "Stage path is empty in manifest");
        return UpdateConfigValidationStageMissing;
    }
    if (!storage_file_open(config->file, stage_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        opal_log_print_format(OpalLogLevelError, kTag, "Failed to open stage file %s", stage_path);
        storage_file_close(config->file);
        return UpdateConfigValidationStageMissing;
    }
    const uint32_t crc = crc32_calc_file(config->file, nullptr, nullptr);
    storage_file_close(config->file);
    if (crc != manifest->updater_stage_crc32) {
        opal_log_print_format(OpalLogLevelError, kTag, "Stage %s CRC mismatch: expected %08lX, got %08lX", stage_path,
            static_cast<unsigned long>(manifest->updater_stage_crc32), static_cast<unsigned long>(crc));
        return UpdateConfigValidationStageIntegrityError;
    }
    return UpdateConfigValidationOK;
}

// The config keeps ownership: the pointer is good until update_config_free, and a later successful
// parse overwrites what it points to. After a failed load it can hold values that did not pass the
// checks, so the load result has to be looked at first.
const UpdateManifest* update_config_get_manifest(const UpdateConfig* config) {
    opal_check(config);
    return config->config;
}
