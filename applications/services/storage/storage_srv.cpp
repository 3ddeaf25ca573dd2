// The storage service: its start-up (both volumes attached, the card brought
// up, the backup volume mounted, checked and made read-only, the main volume
// mounted) and its thread, which serves one request at a time in queue order.
#include <stdlib.h>

#include "applications/services/storage/storage_i.h"
#include "applications/services/storage/storages/storage_ext.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/record.h"

namespace {

constexpr const char* kTag = "Storage";
// Largest backup volume a current card layout gives (512 MiB + 1 MiB - 1);
// anything bigger is a card partitioned by an older layout.
constexpr uint64_t STORAGE_BACKUP_SIZE_MAX = 0x200FFFFF;
// Descriptor slots of the POSIX-style file table.
constexpr size_t kStorageFdCount = 8;

// The process-wide descriptor table (descriptor number -> File). Kept for the
// POSIX-style layer; nothing in this image opens a descriptor.
File** storage_fd_table = nullptr;

void storage_fd_table_create(void) {
    opal_check(storage_fd_table == nullptr);
    storage_fd_table = static_cast<File**>(calloc(kStorageFdCount, sizeof(File*)));
}

// Steps 4 to 8 of the start-up; returns at the first step that fails, the
// volumes not mounted staying not ready.
void storage_app_mount(Storage* app) {
    StorageData* backup = &app->storage[ST_BKP];
    StorageData* external = &app->storage[ST_EXT];

    const FS_Error bsp = storage_ext_init_bsp();
    if (bsp != FSE_OK) {
        OPAL_LOG_E(kTag, "Storage bsp init failed: %d", int(bsp));
        return;
    }
    if (storage_ext_mount(backup) != FSE_OK) {
        OPAL_LOG_E(kTag, "Backup mount failed: %s", storage_data_status_text(backup));
        return;
    }
    uint64_t total = 0;
    bool read_only = false;
    if (storage_process_common_fs_info(app, "/bkp", &total, nullptr, &read_only) != FSE_OK) {
        OPAL_LOG_E(kTag, "Backup check failed: %s", storage_data_status_text(backup));
        storage_ext_unmount(backup);
        return;
    }
    if (total > STORAGE_BACKUP_SIZE_MAX) {
        OPAL_LOG_E(kTag, "Backup partition is too big, probably old partition table, size: %lluMiB",
            (unsigned long long)(total / 1048576));
        storage_ext_unmount(backup);
        return;
    }
    storage_set_read_only(backup, true);
    if (storage_ext_mount(external) != FSE_OK) {
        OPAL_LOG_E(kTag, "External mount failed: %s", storage_data_status_text(external));
    }
}

} // namespace

Storage* storage_app_alloc(void) {
    Storage* app = static_cast<Storage*>(malloc(sizeof(Storage)));
    app->message_queue = opal_message_queue_alloc(STORAGE_QUEUE_SIZE, sizeof(StorageMessage));
    app->pubsub = opal_pubsub_alloc();
    app->path_aliased = opal_string_alloc();
    opal_string_reserve(app->path_aliased, STORAGE_PATH_RESERVE);
    app->path_storage = opal_string_alloc();
    opal_string_reserve(app->path_storage, STORAGE_PATH_RESERVE);
    app->next_file_id = 0;

    for (StorageData& storage : app->storage) {
        storage.status = StorageStatusNotReady;
        storage.files = nullptr;
        storage.read_only = false;
        storage_data_timestamp(&storage);
    }
    storage_ext_init(&app->storage[ST_BKP], 0);
    storage_ext_init(&app->storage[ST_EXT], 1);

    storage_app_mount(app);
    storage_fd_table_create();
    return app;
}

int32_t storage_srv(void* context) {
    (void)context;
    Storage* app = storage_app_alloc();
    opal_record_create(RECORD_STORAGE, app);
    while (true) {
        StorageMessage message;
        if (opal_message_queue_get(app->message_queue, &message, OpalWaitForever) == OpalStatusOk) {
            storage_process_message(app, &message);
        }
    }
    return 0;
}
