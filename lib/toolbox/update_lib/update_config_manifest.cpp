// The update manifest: parsing its JSON and placing its paths in the package.

#include "lib/toolbox/update_lib/update_config.h"

#include <cjson/cJSON.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "lib/opal/core/check.h"
#include "lib/toolbox/json_helper.h"
#include "lib/toolbox/path.h"

namespace {

// A JSON number as an unsigned 32-bit value: truncated toward zero and
// saturated, so a negative or NaN value gives 0 and a huge one the maximum.
uint32_t manifest_number_to_u32(double value) {
    // Written as a negated test because comparisons with NaN are false, so NaN lands here as well.
    // Both range tests come before the cast, which is undefined for a double whose whole part does
    // not fit: -3 gives 0, 7.9 gives 7 and 5000000000 gives 4294967295.
    if (!(value > 0.0)) return 0;
    if (value >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

// The part of a manifest path below the package folder. Packing tools write
// names from the folder itself ("./m4.rps"), as archive members are named:
// each leading "./" (and any "/" around it) is the package folder and is
// dropped; the rest is kept for the path join, which trims what is left.
const char* manifest_path_in_package(const char* path) {
    for (;;) {
        while (*path == ' ' || *path == '\t' || *path == '\r' || *path == '\n' || *path == '/') path++;
        if (path[0] != '.' || (path[1] != '/' && path[1] != '\0')) return path;
        path++;
    }
}

// A missing key gives a null item, for which cJSON_IsNumber is false, so absent and mistyped keys
// both read as 0. Key case has to match exactly.
uint32_t manifest_read_u32(const cJSON* root, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    return cJSON_IsNumber(item) ? manifest_number_to_u32(item->valuedouble) : 0;
}

// Sets out in every case, so text from an earlier parse does not survive a missing key. The item's
// own string cannot be kept, since cJSON_Delete frees it.
void manifest_read_string(const cJSON* root, const char* key, OpalString* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    opal_string_set_str(out, (cJSON_IsString(item) && item->valuestring != nullptr) ? item->valuestring : "");
}

// The loops over the path kinds use the result without a null test, so a new kind below
// UpdateManifestPathCount needs its case here as well. update_name is not a path and is left out.
OpalString* manifest_path_field(const UpdateManifest* manifest, UpdateManifestPath path) {
    switch (path) {
    case UpdateManifestPathStage: return manifest->updater_stage;
    case UpdateManifestPathResources: return manifest->updater_resources;
    case UpdateManifestPath917: return manifest->updater_sil_fw;
    case UpdateManifestPath917Radio: return manifest->updater_sil_radio_fw;
    case UpdateManifestPathDfu: return manifest->updater_dfu;
    default: return nullptr;
    }
}

// True when a "/"-separated component of `path` is exactly "..".
bool path_has_parent_component(const char* path) {
    const char* p = path;
    // For "a/../b" the parts are "a" and then "..", a match; in "a/..b" the second part has three
    // characters and passes. A trailing "/" moves p onto the terminator, which ends the loop.
    while (*p != '\0') {
        const char* end = strchr(p, '/');
        const size_t len = (end != nullptr) ? static_cast<size_t>(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return true;
        if (end == nullptr) break;
        p = end + 1;
    }
    return false;
}

} // namespace

UpdateManifest* updater_manifest_alloc(void) {
    UpdateManifest* manifest = static_cast<UpdateManifest*>(malloc(sizeof(UpdateManifest)));
    // 0 differs from UPDATE_MANIFEST_VERSION, so a manifest that was not parsed does not look like
    // a current one.
    manifest->version = 0;
    manifest->updater_stage_crc32 = 0;
    manifest->updater_stage = opal_string_alloc();
    manifest->updater_resources = opal_string_alloc();
    manifest->updater_sil_fw = opal_string_alloc();
    manifest->updater_sil_radio_fw = opal_string_alloc();
    manifest->updater_dfu = opal_string_alloc();
    manifest->update_name = opal_string_alloc();
    manifest->target = 0;
    return manifest;
}

void updater_manifest_free(UpdateManifest* manifest) {
    if (manifest == nullptr) return;
    opal_string_free(manifest->updater_stage);
    opal_string_free(manifest->updater_resources);
    opal_string_free(manifest->updater_sil_fw);
    opal_string_free(manifest->updater_sil_radio_fw);
    opal_string_free(manifest->updater_dfu);
    opal_string_free(manifest->update_name);
    free(manifest);
}

bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json_data, size_t json_size) {
    opal_check(manifest);
    opal_check(json_data);
    opal_check(json_size > 0);
    if (!json_text_is_bounded(json_data, json_size)) return false; // like a text that is not JSON
    cJSON* root = cJSON_ParseWithLength(json_data, json_size);
    if (root == nullptr) return false;
    manifest->version = manifest_read_u32(root, "version");
    manifest->target = static_cast<uint8_t>(manifest_read_u32(root, "target"));
    manifest->updater_stage_crc32 = manifest_read_u32(root, "updater_stage_crc32");
    manifest_read_string(root, "updater_stage", manifest->updater_stage);
    manifest_read_string(root, "updater_resources", manifest->updater_resources);
    manifest_read_string(root, "updater_sil_fw", manifest->updater_sil_fw);
    manifest_read_string(root, "updater_sil_radio_fw", manifest->updater_sil_radio_fw);
    manifest_read_string(root, "updater_dfu", manifest->updater_dfu);
    manifest_read_string(root, "update_name", manifest->update_name);
    cJSON_Delete(root);
    return true;
}

bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file) {
    opal_check(manifest);
    opal_check(file);
    const uint64_t size = storage_file_size(file);
    // Tested before allocating, so the file's size cannot drive the heap use past the limit.
    // Refusing an empty file also keeps it from failing the json_size check in
    // updater_manifest_init_from_memory.
    if (size == 0 || size > UPDATE_MANIFEST_SIZE_MAX) return false;
    char* text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1)); // zero-filled: terminated
    const size_t read = storage_file_read(file, text, static_cast<size_t>(size));
    bool ok = false;
    if (read == size) {
        ok = updater_manifest_init_from_memory(manifest, text, read);
    }
    free(text);
    return ok;
}

void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix) {
    opal_check(manifest);
    opal_check(prefix);
    OpalString* joined = opal_string_alloc();
    for (uint8_t i = 0; i < UpdateManifestPathCount; i++) {
        OpalString* field = manifest_path_field(manifest, static_cast<UpdateManifestPath>(i));
        if (opal_string_empty(field)) continue;
        path_concat(prefix, manifest_path_in_package(opal_string_get_cstr(field)), joined);
        opal_string_set(field, joined);
    }
    opal_string_free(joined);
}

// Looks at the path fields only. An empty path has no components and passes.
bool updater_manifest_paths_are_contained(const UpdateManifest* manifest) {
    opal_check(manifest);
    for (uint8_t i = 0; i < UpdateManifestPathCount; i++) {
        const OpalString* field = manifest_path_field(manifest, static_cast<UpdateManifestPath>(i));
        if (path_has_parent_component(opal_string_get_cstr(field))) return false;
    }
    return true;
}

// The string still belongs to the manifest: it changes with the next parse or prefixing and is
// freed with the manifest.
const OpalString* updater_manifest_get_path(const UpdateManifest* manifest, UpdateManifestPath path) {
    opal_check(manifest);
    return manifest_path_field(manifest, path);
}

uint8_t updater_manifest_get_target(const UpdateManifest* manifest) {
    opal_check(manifest);
    return manifest->target;
}

uint32_t updater_manifest_get_version(const UpdateManifest* manifest) {
    opal_check(manifest);
    return manifest->version;
}

// 0 before a successful parse, and also when the manifest has no numeric "updater_stage_crc32", so
// 0 alone does not tell the cases apart.
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest) {
    opal_check(manifest);
    return manifest->updater_stage_crc32;
}
