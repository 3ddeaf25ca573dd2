// Request processing of the storage service: path resolution, the gate
// (volume known and mounted), read-only and open-conflict rules, then the
// back end. Runs only in the storage thread.
#include <string.h>

#include "applications/services/storage/storage_i.h"
#include "applications/services/storage/storages/storage_ext.h"
#include "lib/opal/core/check.h"

namespace {

constexpr const char* kStorageAppsData = "/ext/apps_data";
constexpr const char* kStorageAppsAssets = "/ext/apps_assets";
// Length of "/ext" and "/bkp".
constexpr size_t kStorageVolumeNameLength = 4;

bool storage_type_is_valid(StorageType type) { return type == ST_BKP || type == ST_EXT; }

StorageType storage_get_type_by_path(const OpalString* path) {
    const char* text = opal_string_get_cstr(path);
    const size_t size = opal_string_size(path);
    if (size > kStorageVolumeNameLength && text[kStorageVolumeNameLength] != '/') return ST_MAX;
    if (strncmp(text, "/ext", kStorageVolumeNameLength) == 0 && size >= kStorageVolumeNameLength) return ST_EXT;
    if (strncmp(text, "/bkp", kStorageVolumeNameLength) == 0 && size >= kStorageVolumeNameLength) return ST_BKP;
    return ST_MAX;
}

// The volume of `path`: FSE_INVALID_NAME for none, FSE_NOT_READY when it is
// not mounted.
FS_Error storage_get_data(Storage* app, const OpalString* path, StorageData** storage) {
    const StorageType type = storage_get_type_by_path(path);
    if (!storage_type_is_valid(type)) return FSE_INVALID_NAME;
    *storage = &app->storage[type];
    if ((*storage)->status != StorageStatusOK) return FSE_NOT_READY;
    return FSE_OK;
}

// The path the back end sees: the volume prefix, then the path without its
// volume name ("/ext/update/a.bin" -> "1://update/a.bin").
const char* cstr_storage_path(Storage* app, StorageData* storage, const OpalString* path) {
    const ptrdiff_t index = storage - app->storage;
    opal_check(index >= 0 && index < ST_MAX, "Invalid storage type");
    opal_string_set_str(app->path_storage, storage->fs_api->storage.prefix(storage));
    opal_string_cat_str(app->path_storage, opal_string_get_cstr(path) + kStorageVolumeNameLength);
    return opal_string_get_cstr(app->path_storage);
}

// Alias expansion and the gate for one path argument.
FS_Error storage_resolve(Storage* app, const char* path, OpalThreadId thread_id, bool create_folders,
    StorageData** storage, const char** backend_path) {
    opal_check(path);
    opal_string_set_str(app->path_aliased, path);
    storage_process_alias(app, app->path_aliased, thread_id, create_folders);
    const FS_Error error = storage_get_data(app, app->path_aliased, storage);
    if (error == FSE_OK) *backend_path = cstr_storage_path(app, *storage, app->path_aliased);
    return error;
}

// The storage whose list holds the handle (the main volume first).
StorageData* storage_get_storage_by_file(Storage* app, const File* file) {
    if (storage_has_file(file, &app->storage[ST_EXT])) return &app->storage[ST_EXT];
    if (storage_has_file(file, &app->storage[ST_BKP])) return &app->storage[ST_BKP];
    return nullptr;
}

// The handle's storage, or nullptr after marking the handle's error.
StorageData* storage_get_file_storage(Storage* app, File* file) {
    opal_check(file);
    StorageData* storage = storage_get_storage_by_file(app, file);
    if (!storage) {
        file->error_id = FSE_INVALID_PARAMETER;
        file->internal_error_id = 0;
    }
    return storage;
}

// Refuses a change of a read-only storage; otherwise stamps the change.
bool storage_file_may_change(File* file, StorageData* storage) {
    if (storage->read_only) {
        file->error_id = FSE_DENIED;
        file->internal_error_id = 0;
        return false;
    }
    storage_data_timestamp(storage);
    return true;
}

// File and directory opens: the gate, the conflict rule (directories count
// as mode 0, which conflicts with everything), read-only for writers, then a
// record for the handle before the back end opens anything.
bool storage_process_open(Storage* app, File* file, const char* path, OpalThreadId thread_id, FS_AccessMode access_mode,
    FS_OpenMode open_mode, bool is_dir) {
    opal_check(file);
    StorageData* storage = nullptr;
    const char* backend_path = nullptr;
    const FS_Error error = storage_resolve(app, path, thread_id, true, &storage, &backend_path);
    file->internal_error_id = 0;
    if (error != FSE_OK) {
        file->error_id = error;
        return false;
    }
    if (storage_path_already_open(app->path_aliased, access_mode, storage)) {
        file->error_id = FSE_ALREADY_OPEN;
        return false;
    }
    if ((access_mode & FSAM_WRITE) && !storage_file_may_change(file, storage)) return false;
    storage_push_storage_file(app, file, opal_string_get_cstr(app->path_aliased), access_mode, storage);
    if (is_dir) return storage->fs_api->dir.open(storage, file, backend_path);
    return storage->fs_api->file.open(storage, file, backend_path, access_mode, open_mode);
}

bool storage_process_file_close(Storage* app, File* file, StorageEventType event_type) {
    StorageData* storage = storage_get_file_storage(app, file);
    if (!storage) return false;
    const bool result = event_type == StorageEventTypeFileClose ? storage->fs_api->file.close(storage, file)
                                                                : storage->fs_api->dir.close(storage, file);
    opal_check(storage_pop_storage_file(file, storage));
    StorageEvent event = {.type = event_type};
    opal_pubsub_publish(app->pubsub, &event);
    return result;
}

FS_Error storage_process_common_remove(Storage* app, SADataPath* data) {
    StorageData* storage = nullptr;
    const char* backend_path = nullptr;
    FS_Error error = storage_resolve(app, data->path, data->thread_id, false, &storage, &backend_path);
    if (error != FSE_OK) return error;
    if (storage_path_already_open(app->path_aliased, FS_AccessMode(0), storage)) return FSE_ALREADY_OPEN;
    if (storage->read_only) return FSE_DENIED;
    storage_data_timestamp(storage);
    return storage->fs_api->common.remove(storage, backend_path);
}

FS_Error storage_process_common_mkdir(Storage* app, SADataPath* data) {
    StorageData* storage = nullptr;
    const char* backend_path = nullptr;
    FS_Error error = storage_resolve(app, data->path, data->thread_id, true, &storage, &backend_path);
    if (error != FSE_OK) return error;
    if (storage->read_only) return FSE_DENIED;
    storage_data_timestamp(storage);
    return storage->fs_api->common.mkdir(storage, backend_path);
}

// Format, mount and unmount of one volume.
FS_Error storage_process_sd_volume(Storage* app, StorageCommand command, SADataPath* data) {
    StorageData* storage = nullptr;
    const char* backend_path = nullptr;
    FS_Error error = storage_resolve(app, data->path, data->thread_id, false, &storage, &backend_path);
    if (error != FSE_OK) return error;
    if (storage->read_only) return FSE_DENIED;
    switch (command) {
    case StorageCommandSDFormat: error = storage->fs_api->storage.format(storage); break;
    case StorageCommandSDUnmount: error = storage->fs_api->storage.unmount(storage); break;
    default: error = storage->fs_api->storage.mount(storage); break;
    }
    storage_data_timestamp(storage);
    return error;
}

FS_Error storage_process_sd_make_partitions(Storage* app, SADataPath* data) {
    opal_check(data->path);
    if (strcmp(data->path, "/") != 0) return FSE_INVALID_NAME;
    if (app->storage[ST_BKP].read_only || app->storage[ST_EXT].read_only) return FSE_DENIED;
    const FS_Error error = storage_ext_mk_partititons();
    storage_data_timestamp(&app->storage[ST_BKP]);
    storage_data_timestamp(&app->storage[ST_EXT]);
    return error;
}

void storage_trim_trailing_slashes(OpalString* path) {
    size_t size = opal_string_size(path);
    while (size > 0 && opal_string_get_char(path, size - 1) == '/') size--;
    opal_string_left(path, size);
}

bool storage_process_common_equivalent_path(Storage* app, SADataCEquivPath* data) {
    opal_check(data->path1 && data->path2);
    OpalString* path1 = opal_string_alloc_set_str(data->path1);
    OpalString* path2 = opal_string_alloc_set_str(data->path2);
    storage_trim_trailing_slashes(path1);
    storage_trim_trailing_slashes(path2);
    storage_process_alias(app, path1, data->thread_id, false);
    storage_process_alias(app, path2, data->thread_id, false);
    if (data->check_subdir) {
        // Does path2 lie inside path1, or is it path1?
        opal_string_push_back(path1, '/');
        opal_string_push_back(path2, '/');
        opal_string_left(path2, opal_string_size(path1));
    }
    bool result = false;
    StorageData* storage = nullptr;
    if (storage_get_type_by_path(path1) == storage_get_type_by_path(path2) &&
        storage_get_data(app, path1, &storage) == FSE_OK) {
        result = storage->fs_api->common.equivalent_path(opal_string_get_cstr(path1), opal_string_get_cstr(path2));
    }
    opal_string_free(path1);
    opal_string_free(path2);
    return result;
}

// The commands that carry only a handle: whether each changes the file (then
// it is refused on a read-only storage and stamps the change), and its
// back-end operation.
struct StorageHandleCommand {
    StorageCommand command;
    bool changes;
    // A plain function pointer, so the lambdas in the table may not capture anything. Each must
    // write the SAReturn member that belongs to its command.
    void (*run)(StorageData* storage, File* file, SAReturn* result);
};

constexpr StorageHandleCommand storage_handle_commands[] = {
    {StorageCommandFileTell, false,
        [](StorageData* s, File* f, SAReturn* r) { r->uint64_value = s->fs_api->file.tell(s, f); }},
    {StorageCommandFileTruncate, true,
        [](StorageData* s, File* f, SAReturn* r) { r->bool_value = s->fs_api->file.truncate(s, f); }},
    {StorageCommandFileSize, false,
        [](StorageData* s, File* f, SAReturn* r) { r->uint64_value = s->fs_api->file.size(s, f); }},
    {StorageCommandFileSync, true,
        [](StorageData* s, File* f, SAReturn* r) { r->bool_value = s->fs_api->file.sync(s, f); }},
    {StorageCommandFileEof, false,
        [](StorageData* s, File* f, SAReturn* r) { r->bool_value = s->fs_api->file.eof(s, f); }},
    {StorageCommandDirRewind, false,
        [](StorageData* s, File* f, SAReturn* r) { r->bool_value = s->fs_api->dir.rewind(s, f); }},
};

void storage_process_handle_command(Storage* app, StorageCommand command, File* file, SAReturn* result) {
    result->uint64_value = 0; // false or 0 when refused
    for (const StorageHandleCommand& row : storage_handle_commands) {
        if (row.command != command) continue;
        StorageData* storage = storage_get_file_storage(app, file);
        if (storage && (!row.changes || storage_file_may_change(file, storage))) row.run(storage, file, result);
        return;
    }
    opal_check(false);
}

void storage_process_message_internal(Storage* app, StorageMessage* message) {
    SAData* data = message->data;
    SAReturn* result = message->return_data;
    StorageData* storage = nullptr;
    const char* backend_path = nullptr;

    switch (message->command) {
    case StorageCommandFileOpen:
        result->bool_value = storage_process_open(app, data->fopen.file, data->fopen.path, data->fopen.thread_id,
            data->fopen.access_mode, data->fopen.open_mode, false);
        break;
    case StorageCommandFileClose:
        result->bool_value = storage_process_file_close(app, data->file.file, StorageEventTypeFileClose);
        break;
    case StorageCommandFileRead:
        result->uint16_value = 0;
        if ((storage = storage_get_file_storage(app, data->fread.file))) {
            result->uint16_value =
                storage->fs_api->file.read(storage, data->fread.file, data->fread.buff, data->fread.bytes_to_read);
        }
        break;
    case StorageCommandFileWrite:
        result->uint16_value = 0;
        if ((storage = storage_get_file_storage(app, data->fwrite.file)) &&
            storage_file_may_change(data->fwrite.file, storage)) {
            result->uint16_value =
                storage->fs_api->file.write(storage, data->fwrite.file, data->fwrite.buff, data->fwrite.bytes_to_write);
        }
        break;
    case StorageCommandFileSeek:
        result->bool_value = false;
        if ((storage = storage_get_file_storage(app, data->fseek.file))) {
            result->bool_value =
                storage->fs_api->file.seek(storage, data->fseek.file, data->fseek.offset, data->fseek.from_start);
        }
        break;
    case StorageCommandDirOpen:
        result->bool_value = storage_process_open(
            app, data->dopen.file, data->dopen.path, data->dopen.thread_id, FS_AccessMode(0), FS_OpenMode(0), true);
        break;
    case StorageCommandDirClose:
        result->bool_value = storage_process_file_close(app, data->file.file, StorageEventTypeDirClose);
        break;
    case StorageCommandDirRead:
        result->bool_value = false;
        if ((storage = storage_get_file_storage(app, data->dread.file))) {
            result->bool_value = storage->fs_api->dir.read(
                storage, data->dread.file, data->dread.fileinfo, data->dread.name, data->dread.name_length);
        }
        break;
    case StorageCommandFileTell:
    case StorageCommandFileTruncate:
    case StorageCommandFileSize:
    case StorageCommandFileSync:
    case StorageCommandFileEof:
    case StorageCommandDirRewind: storage_process_handle_command(app, message->command, data->file.file, result); break;
    case StorageCommandCommonTimestamp:
        result->error_value =
            storage_resolve(app, data->ctimestamp.path, data->ctimestamp.thread_id, false, &storage, &backend_path);
        if (result->error_value == FSE_OK) *data->ctimestamp.timestamp = storage->timestamp;
        break;
    case StorageCommandCommonStat:
        result->error_value =
            storage_resolve(app, data->cstat.path, data->cstat.thread_id, false, &storage, &backend_path);
        if (result->error_value == FSE_OK) {
            result->error_value = storage->fs_api->common.stat(storage, backend_path, data->cstat.fileinfo);
        }
        break;
    case StorageCommandCommonRemove: result->error_value = storage_process_common_remove(app, &data->path); break;
    case StorageCommandCommonMkDir: result->error_value = storage_process_common_mkdir(app, &data->path); break;
    case StorageCommandCommonFSInfo:
        opal_check(data->cfsinfo.is_read_only);
        opal_string_set_str(app->path_aliased, data->cfsinfo.fs_path ? data->cfsinfo.fs_path : "");
        storage_process_alias(app, app->path_aliased, data->cfsinfo.thread_id, false);
        result->error_value = storage_process_common_fs_info(app, opal_string_get_cstr(app->path_aliased),
            data->cfsinfo.total_space, data->cfsinfo.free_space, data->cfsinfo.is_read_only);
        break;
    case StorageCommandSDFormat:
    case StorageCommandSDUnmount:
    case StorageCommandSDMount:
        result->error_value = storage_process_sd_volume(app, message->command, &data->path);
        break;
    case StorageCommandSDMakePartitions:
        result->error_value = storage_process_sd_make_partitions(app, &data->path);
        break;
    case StorageCommandSDInfo:
        opal_check(data->sdinfo.info);
        result->error_value =
            storage_resolve(app, data->sdinfo.path, data->sdinfo.thread_id, false, &storage, &backend_path);
        if (result->error_value == FSE_OK) {
            result->error_value = storage->fs_api->storage.info(storage, data->sdinfo.info);
            storage_data_timestamp(storage);
        }
        break;
    case StorageCommandSDStatus:
        result->error_value =
            storage_resolve(app, data->path.path, data->path.thread_id, false, &storage, &backend_path);
        break;
    case StorageCommandCommonResolvePath:
        opal_check(data->cresolvepath.path);
        storage_process_alias(app, data->cresolvepath.path, data->cresolvepath.thread_id, true);
        break;
    case StorageCommandCommonEquivalentPath:
        result->bool_value = storage_process_common_equivalent_path(app, &data->cequivpath);
        break;
    case StorageCommandBackupReadOnly:
        storage_set_read_only(&app->storage[ST_BKP], data->readonly.readonly);
        result->bool_value = true;
        break;
    default:
        // A request the service does not know is refused; the service goes on.
        result->uint64_value = 0;
        result->error_value = FSE_INVALID_PARAMETER;
        break;
    }
}

} // namespace

void storage_process_alias(Storage* app, OpalString* path, OpalThreadId thread_id, bool create_folders) {
    opal_check(app && path);
    const char* appid = opal_thread_get_appid(thread_id);
    if (!appid) appid = "system";

    if (opal_string_start_with_str(path, "/data")) {
        OpalString* folder = opal_string_alloc_printf("%s/%s", kStorageAppsData, appid);
        opal_string_replace_at(path, 0, strlen("/data"), opal_string_get_cstr(folder));
        if (create_folders) {
            // Resolves the folder outside the scratch strings, which may hold
            // the request being served.
            StorageData* storage = &app->storage[ST_EXT];
            if (storage->status == StorageStatusOK && !storage->read_only) {
                OpalString* backend = opal_string_alloc_set_str(storage->fs_api->storage.prefix(storage));
                opal_string_cat_str(backend, opal_string_get_cstr(folder) + kStorageVolumeNameLength);
                if (storage->fs_api->common.stat(storage, opal_string_get_cstr(backend), nullptr) != FSE_OK) {
                    OpalString* parent = opal_string_alloc_set_str(storage->fs_api->storage.prefix(storage));
                    opal_string_cat_str(parent, kStorageAppsData + kStorageVolumeNameLength);
                    storage->fs_api->common.mkdir(storage, opal_string_get_cstr(parent));
                    storage->fs_api->common.mkdir(storage, opal_string_get_cstr(backend));
                    storage_data_timestamp(storage);
                    opal_string_free(parent);
                }
                opal_string_free(backend);
            }
        }
        opal_string_free(folder);
    } else if (opal_string_start_with_str(path, "/assets")) {
        OpalString* folder = opal_string_alloc_printf("%s/%s", kStorageAppsAssets, appid);
        opal_string_replace_at(path, 0, strlen("/assets"), opal_string_get_cstr(folder));
        opal_string_free(folder);
    }
}

FS_Error storage_process_common_fs_info(
    Storage* app, const char* path, uint64_t* total_space, uint64_t* free_space, bool* is_read_only) {
    opal_check(app && path && is_read_only);
    OpalString* aliased = opal_string_alloc_set_str(path);
    StorageData* storage = nullptr;
    FS_Error error = storage_get_data(app, aliased, &storage);
    if (error == FSE_OK) {
        *is_read_only = storage->read_only;
        OpalString* backend = opal_string_alloc_set_str(storage->fs_api->storage.prefix(storage));
        opal_string_cat_str(backend, path + kStorageVolumeNameLength);
        error = storage->fs_api->common.fs_info(storage, opal_string_get_cstr(backend), total_space, free_space);
        opal_string_free(backend);
    }
    opal_string_free(aliased);
    return error;
}

void storage_process_message(Storage* app, StorageMessage* message) {
    opal_check(app && message);
    storage_process_message_internal(app, message);
    // Emptied, not released: both keep their reserve for the next request.
    opal_string_set_str(app->path_aliased, "");
    opal_string_set_str(app->path_storage, "");
    // Must be the last step: the blocked caller may now return and its argument and result records
    // vanish, so neither data nor return_data may be touched afterwards.
    opal_api_lock_unlock(message->lock);
}
