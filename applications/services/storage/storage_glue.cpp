// The storage service's bookkeeping: the open-handle list of each storage,
// read-only and mount state, change time stamps. Storage thread only.
#include <stdlib.h>

#include "applications/services/storage/storage_i.h"
#include "lib/opal/core/check.h"
#include "opal_hal/opal_hal_rtc.h"

namespace {

constexpr const char* storage_status_texts[] = {
    "ok",             // StorageStatusOK
    "not ready",      // StorageStatusNotReady
    "not mounted",    // StorageStatusNotMounted
    "no filesystem",  // StorageStatusNoFS
    "not accessible", // StorageStatusNotAccessible
    "internal",       // StorageStatusErrorInternal
};

StorageFile* storage_find_storage_file(const File* file, StorageData* storage) {
    for (StorageFile* record = storage->files; record; record = record->next) {
        if (record->file_id == file->file_id) return record;
    }
    return nullptr;
}

bool storage_has_file_id(const Storage* app, uint32_t file_id) {
    for (const StorageData& storage : app->storage) {
        for (const StorageFile* record = storage.files; record; record = record->next) {
            if (record->file_id == file_id) return true;
        }
    }
    return false;
}

} // namespace

void storage_push_storage_file(
    Storage* app, File* file, const char* path, FS_AccessMode access_mode, StorageData* storage) {
    opal_check(app && file && path && storage);
    // Identities are handed out in turn and never 0, so a handle that was
    // never opened (file_id 0 from its zero-filled allocation) or that was
    // closed matches no record.
    do {
        app->next_file_id++;
    } while (app->next_file_id == 0 || storage_has_file_id(app, app->next_file_id));
    file->file_id = app->next_file_id;

    StorageFile* record = static_cast<StorageFile*>(malloc(sizeof(StorageFile)));
    record->file = file;
    record->file_id = file->file_id;
    record->file_data = nullptr;
    record->path = opal_string_alloc_set_str(path);
    record->access_mode = access_mode;
    record->next = storage->files;
    storage->files = record;
}

bool storage_pop_storage_file(File* file, StorageData* storage) {
    opal_check(file && storage);
    for (StorageFile** link = &storage->files; *link; link = &(*link)->next) {
        StorageFile* record = *link;
        if (record->file_id == file->file_id) {
            *link = record->next;
            opal_string_free(record->path);
            free(record);
            return true;
        }
    }
    return false;
}

void* storage_get_storage_file_data(const File* file, StorageData* storage) {
    StorageFile* record = storage_find_storage_file(file, storage);
    opal_check(record);
    return record->file_data;
}

void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage) {
    StorageFile* record = storage_find_storage_file(file, storage);
    opal_check(record);
    record->file_data = file_data;
}

bool storage_has_file(const File* file, StorageData* storage) {
    opal_check(file && storage);
    return storage_find_storage_file(file, storage) != nullptr;
}

bool storage_path_already_open(const OpalString* path, FS_AccessMode access_mode, StorageData* storage) {
    for (const StorageFile* record = storage->files; record; record = record->next) {
        // The volume's own name rule: on a FAT card /ext/a.txt and
        // /ext/A.txt are one file, and two writers on it would lose data.
        if (storage->fs_api->common.equivalent_path(opal_string_get_cstr(record->path), opal_string_get_cstr(path)) &&
            !(record->access_mode == FSAM_READ && access_mode == FSAM_READ)) {
            return true;
        }
    }
    return false;
}

void storage_set_read_only(StorageData* storage, bool read_only) { storage->read_only = read_only; }

bool storage_is_read_only(const StorageData* storage) { return storage->read_only; }

StorageStatus storage_data_status(const StorageData* storage) { return storage->status; }

const char* storage_data_status_text(const StorageData* storage) {
    if (size_t(storage->status) < sizeof(storage_status_texts) / sizeof(storage_status_texts[0])) {
        return storage_status_texts[storage->status];
    }
    return "unknown";
}

void storage_data_timestamp(StorageData* storage) { storage->timestamp = uint32_t(opal_hal_rtc_get_timestamp()); }

uint32_t storage_data_get_timestamp(const StorageData* storage) { return storage->timestamp; }
