// Update package configuration: the pointer file that names the package's
// manifest, the manifest itself and its checks.
//
// A package is a folder on the card with a manifest (JSON) and the files it
// names; every path in the manifest is relative to that folder and is made
// absolute when the manifest is loaded. Runs on the update worker thread;
// every file access goes through the storage service.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "applications/services/storage/storage.h"
#include "lib/opal/core/opal_string.h"

// Holds the full path of the manifest, nothing else (no line break, no quotes).
#define UPDATE_CONFIG_POINTER_PATH "/ext/.sys_update.txt"
// The only manifest format this updater reads.
#define UPDATE_MANIFEST_VERSION 1u
// Largest manifest read into memory; a bigger file is an invalid manifest
// rather than a heap exhaustion.
#define UPDATE_MANIFEST_SIZE_MAX (64u * 1024u)

typedef enum : uint8_t {
    UpdateManifestPathStage = 0,     // "updater_stage"
    UpdateManifestPathResources = 1, // "updater_resources"
    UpdateManifestPath917 = 2,       // "updater_sil_fw"
    UpdateManifestPath917Radio = 3,  // "updater_sil_radio_fw"
    UpdateManifestPathDfu = 4,       // "updater_dfu"
    UpdateManifestPathCount = 5,
} UpdateManifestPath;

// The parsed manifest. Every string is owned and never null.
typedef struct {
    uint32_t version;
    uint32_t updater_stage_crc32;
    OpalString* updater_stage;
    OpalString* updater_resources;
    OpalString* updater_sil_fw;
    OpalString* updater_sil_radio_fw;
    OpalString* updater_dfu;
    OpalString* update_name; // shown to nobody; kept as parsed
    uint8_t target;
} UpdateManifest;

typedef enum : uint8_t {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1, // the manifest cannot be opened
    UpdateConfigValidationManifestFolderNotFound = 2,
    UpdateConfigValidationManifestInvalid = 3,     // empty, too big, unreadable, unparsable, or a path with ".."
    UpdateConfigValidationStageMissing = 4,        // no stage path, or the stage file cannot be opened
    UpdateConfigValidationStageIntegrityError = 5, // the stage file's CRC differs
    UpdateConfigValidationManifestPointerCreateError = 6,
    UpdateConfigValidationManifestPointerCheckError = 7,
    UpdateConfigValidationTargetMismatch = 8, // built for another hardware target
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10,
} UpdateConfigValidation;

typedef struct UpdateConfig UpdateConfig;

// ---- Package configuration ----

// Opens "storage", allocates a file handle and an empty manifest.
UpdateConfig* update_config_alloc(void);
void update_config_free(UpdateConfig* config);

// Reads the pointer file into `manifest_path_output` (at most 255 bytes, used
// exactly as stored). False, with an Error log line, when the file cannot be
// opened, reading fails or it is empty. `error`, when given, receives the
// storage error that stopped it (FSE_OK when the file was read but empty),
// so that a card that failed can be told from a file that is missing.
bool update_config_read_pointer_file(Storage* storage, OpalString* manifest_path_output, FS_Error* error = nullptr);

// Loads the manifest at `update_manifest_path`, makes its paths absolute and
// checks it; the first failing check decides the result. The manifest keeps
// what was parsed even when a later check fails.
//   ManifestPathInvalid        the manifest cannot be opened
//   ManifestInvalid            empty, too big, unreadable, not JSON, or a
//                              path with a ".." component
//   OutdatedManifestVersion    "version" is not 1
//   TargetMismatch             "target" is not the device's hardware target
//   StageMissing               no stage path, or the stage file cannot be opened
//   StageIntegrityError        the stage file's CRC-32 differs from the manifest's
UpdateConfigValidation update_config_load(UpdateConfig* config, const char* update_manifest_path);
const UpdateManifest* update_config_get_manifest(const UpdateConfig* config);

// ---- Manifest ----

UpdateManifest* updater_manifest_alloc(void);
// Null is ignored.
void updater_manifest_free(UpdateManifest* manifest);
// Parses an open file. False for an empty file, one above
// UPDATE_MANIFEST_SIZE_MAX, a short read or a text that is not JSON.
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file);
// Parses `json_size` bytes. False (manifest unchanged) when they are not JSON;
// otherwise every field is set, absent or mistyped keys to their defaults.
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json_data, size_t json_size);
// Places each non-empty path below `prefix`; a leading "./" stands for the
// package folder itself ("./m4.rps" is prefix/m4.rps).
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix);
// True when no path has a ".." component.
bool updater_manifest_paths_are_contained(const UpdateManifest* manifest);

// Null for a selector outside 0..4.
const OpalString* updater_manifest_get_path(const UpdateManifest* manifest, UpdateManifestPath path);
uint8_t updater_manifest_get_target(const UpdateManifest* manifest);
uint32_t updater_manifest_get_version(const UpdateManifest* manifest);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest);
