// JSON settings files over cJSON. cJSON allocates through the firmware heap:
// its hooks are set to the firmware's malloc and free at start-up, before any
// code can have parsed a document (switching allocators while a document
// lives would free blocks into the wrong heap).
#include "lib/toolbox/json_helper.h"

#include <cjson/cJSON.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "applications/services/storage/storage.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/record.h"

// Invariant: root is null exactly until a successful (Ok or Missing) open;
// file_path is set from the first open on.
struct JsonConfig {
    char* file_path;    // private copy of the opened path
    cJSON* root;        // the document, a JSON object
    bool write_pending; // the document differs from the file
};

namespace {

constexpr const char* kTag = "JsonConfig";

void* json_config_malloc(size_t size) { return malloc(size); }

void json_config_mfree(void* block) { free(block); }

// Routes cJSON's allocations to the firmware heap. Only stores the two
// pointers, so it may run before the heap or the kernel are up.
struct JsonConfigHooks {
    JsonConfigHooks() {
        cJSON_Hooks hooks = {json_config_malloc, json_config_mfree};
        cJSON_InitHooks(&hooks);
    }
};
const JsonConfigHooks json_config_hooks;

void json_config_check_open(const JsonConfig* inst, const char* key, const void* val) {
    opal_check(inst);
    opal_check(inst->root);
    opal_check(key);
    opal_check(val);
}

void json_config_replace(JsonConfig* inst, const char* key, cJSON* item) {
    cJSON_DeleteItemFromObjectCaseSensitive(inst->root, key);
    cJSON_AddItemToObject(inst->root, key, item);
    inst->write_pending = true;
}

// Reads the whole file into a terminated buffer. Error for a short read;
// Missing (no buffer) for a file too big to hold.
JsonConfigStatus json_config_read_file(File* file, char** text) {
    const uint64_t size = storage_file_size(file);
    if (size > JSON_CONFIG_FILE_SIZE_MAX) return JsonConfigStatusMissing;
    char* buffer = static_cast<char*>(malloc(size_t(size) + 1));
    if (storage_file_read(file, buffer, size_t(size)) != size) {
        free(buffer);
        return JsonConfigStatusError;
    }
    buffer[size] = '\0';
    *text = buffer;
    return JsonConfigStatusOk;
}

// Ok with the stored value when `is_kind` accepts the item; otherwise the
// default (when given) is written into the document and handed out.
template <typename T>
JsonConfigStatus json_config_read(JsonConfig* inst, const char* key, T* val, const T* val_default,
    cJSON_bool (*is_kind)(const cJSON*), T (*value_of)(const cJSON*),
    JsonConfigStatus (*write)(JsonConfig*, const char*, T)) {
    json_config_check_open(inst, key, val);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(inst->root, key);
    if (is_kind(item)) {
        *val = value_of(item);
        return JsonConfigStatusOk;
    }
    if (val_default) {
        write(inst, key, *val_default);
        *val = *val_default;
    }
    return JsonConfigStatusMissing;
}

} // namespace

bool json_text_is_bounded(const char* text, size_t size) {
    opal_check(text);
    size_t values = 1;
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < size; i++) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                i++; // the escaped character
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case ',': values++; break;
        case '[':
        case '{':
            values++;
            if (++depth > JSON_TEXT_DEPTH_MAX) return false;
            break;
        case ']':
        case '}':
            if (depth > 0) depth--;
            break;
        default: break;
        }
        if (values > JSON_TEXT_VALUES_MAX) return false;
    }
    return true;
}

JsonConfig* json_config_alloc(void) { return static_cast<JsonConfig*>(calloc(1, sizeof(JsonConfig))); }

JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path) {
    opal_check(inst);
    opal_check(file_path);
    opal_check(!inst->root && !inst->file_path);
    inst->file_path = strdup(file_path);

    Storage* storage = static_cast<Storage*>(opal_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusError;
    if (storage_file_open(file, file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) {
        char* text = nullptr;
        status = storage_file_size(file) == 0 ? JsonConfigStatusMissing : json_config_read_file(file, &text);
        if (text) {
            // Beyond the bounds: treated like an unparsable file.
            inst->root = json_text_is_bounded(text, strlen(text)) ? cJSON_Parse(text) : nullptr;
            free(text);
            // Only an object is a settings document.
            if (inst->root && !cJSON_IsObject(inst->root)) {
                cJSON_Delete(inst->root);
                inst->root = nullptr;
            }
            if (!inst->root) status = JsonConfigStatusMissing;
        }
        if (status == JsonConfigStatusMissing) {
            inst->root = cJSON_CreateObject();
            inst->write_pending = true;
        }
    }
    storage_file_free(file);
    opal_record_close(RECORD_STORAGE);
    return status;
}

JsonConfigStatus json_config_free(JsonConfig* inst) {
    opal_check(inst);
    JsonConfigStatus status = JsonConfigStatusOk;
    if (inst->write_pending && inst->root) {
        status = JsonConfigStatusError;
        Storage* storage = static_cast<Storage*>(opal_record_open(RECORD_STORAGE));
        File* file = storage_file_alloc(storage);
        // The file is truncated as it opens: a write that fails after that
        // leaves it without its old settings (the next open starts from the
        // defaults), which the log says.
        if (!storage_file_open(file, inst->file_path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            opal_log_print_format(OpalLogLevelError, kTag, "Settings %s not written, cause %s: the old file is kept",
                inst->file_path, storage_error_get_desc(storage_file_get_error(file)));
        } else {
            char* text = cJSON_Print(inst->root);
            const size_t length = strlen(text);
            const size_t written = storage_file_write(file, text, length);
            if (written == length) {
                status = JsonConfigStatusOk;
            } else {
                opal_log_print_format(OpalLogLevelError, kTag,
                    "Settings %s not written, cause %s: %u of %u bytes, the old settings are lost", inst->file_path,
                    storage_error_get_desc(storage_file_get_error(file)), static_cast<unsigned>(written),
                    static_cast<unsigned>(length));
            }
            cJSON_free(text);
        }
        storage_file_free(file);
        opal_record_close(RECORD_STORAGE);
    }
    cJSON_Delete(inst->root);
    free(inst->file_path);
    free(inst);
    return status;
}

JsonConfigStatus json_config_read_int(JsonConfig* inst, const char* key, int* val, const int* val_default) {
    return json_config_read<int>(
        inst, key, val, val_default, cJSON_IsNumber,
        // cJSON's integer form: truncated and saturated to the int range.
        [](const cJSON* item) { return item->valueint; }, json_config_write_int);
}

JsonConfigStatus json_config_write_int(JsonConfig* inst, const char* key, int val) {
    json_config_check_open(inst, key, &val);
    json_config_replace(inst, key, cJSON_CreateNumber(val));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* val, const bool* val_default) {
    return json_config_read<bool>(
        inst, key, val, val_default, cJSON_IsBool, [](const cJSON* item) { return bool(cJSON_IsTrue(item)); },
        json_config_write_bool);
}

JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool val) {
    json_config_check_open(inst, key, &val);
    json_config_replace(inst, key, cJSON_CreateBool(val));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_read_single_int(const char* file_path, const char* key, int* val, const int* val_default) {
    opal_check(val);
    JsonConfig* inst = json_config_alloc();
    JsonConfigStatus status = json_config_open(inst, file_path);
    if (status == JsonConfigStatusError) {
        if (val_default) *val = *val_default;
    } else {
        status = json_config_read_int(inst, key, val, val_default);
    }
    json_config_free(inst);
    return status;
}

JsonConfigStatus json_config_write_single_int(const char* file_path, const char* key, int val) {
    JsonConfig* inst = json_config_alloc();
    if (json_config_open(inst, file_path) == JsonConfigStatusError) {
        json_config_free(inst);
        return JsonConfigStatusError;
    }
    json_config_write_int(inst, key, val);
    return json_config_free(inst);
}
