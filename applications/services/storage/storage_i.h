// The storage service's own state: the two storages, their open-handle lists
// and mount states. Runs only in the storage thread; every other thread goes
// through the client calls of storage.h.
#pragma once

#include <stdint.h>

#include "applications/services/storage/filesystem_api_internal.h"
#include "applications/services/storage/storage.h"
#include "applications/services/storage/storage_message.h"
#include "lib/opal/core/message_queue.h"
#include "lib/opal/core/opal_string.h"
#include "lib/opal/core/pubsub.h"

#define STORAGE_QUEUE_SIZE 8
#define STORAGE_PATH_RESERVE 256

typedef enum : uint8_t {
    ST_BKP = 0, // "/bkp", the backup volume
    ST_EXT = 1, // "/ext", the card's main volume
    ST_MAX = 2, // a path on no volume
} StorageType;

typedef enum : uint8_t {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

// The service's record of one open handle.
typedef struct StorageFile {
    File* file;                // the client's handle
    uint32_t file_id;          // this record's identity, copied into the handle's file_id
    void* file_data;           // the back end's per-handle object
    OpalString* path;          // the aliased request path, as the client gave it
    FS_AccessMode access_mode; // 0 for directories
    struct StorageFile* next;  // list link, newest first
} StorageFile;

struct StorageData {
    const FS_Api* fs_api; // the back end's operations
    void* data;           // the back end's state for this storage
    StorageStatus status;
    StorageFile* files; // open handles, newest first
    uint32_t timestamp; // RTC seconds of the last change
    bool read_only;     // refuse every change with FSE_DENIED
};

struct Storage {
    OpalMessageQueue* message_queue; // STORAGE_QUEUE_SIZE StorageMessages
    StorageData storage[ST_MAX];
    OpalPubSub* pubsub;       // StorageEvent hub
    OpalString* path_aliased; // scratch: the path after alias expansion
    OpalString* path_storage; // scratch: the path handed to the back end
    uint32_t next_file_id;    // identity of the next handle record (never 0)
};

// ---- Service ----

int32_t storage_srv(void* context);
Storage* storage_app_alloc(void);
// Serves one request and signals its lock. A command the service does not
// know is answered FSE_INVALID_PARAMETER (in `error_value`); the service
// never stops on a bad request.
void storage_process_message(Storage* app, StorageMessage* message);
// Expands "/data" and "/assets" for the thread's application id; with
// `create_folders`, creates /ext/apps_data/<appid> when missing.
void storage_process_alias(Storage* app, OpalString* path, OpalThreadId thread_id, bool create_folders);
FS_Error storage_process_common_fs_info(
    Storage* app, const char* path, uint64_t* total_space, uint64_t* free_space, bool* is_read_only);

// ---- Open-handle lists (storage thread only) ----

void storage_push_storage_file(
    Storage* app, File* file, const char* path, FS_AccessMode access_mode, StorageData* storage);
// Removes the handle's record; false when it has none on this storage.
bool storage_pop_storage_file(File* file, StorageData* storage);
// The back end's object of the handle; a handle without a record is a failed check.
void* storage_get_storage_file_data(const File* file, StorageData* storage);
void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage);
bool storage_has_file(const File* file, StorageData* storage);
// True when opening `path` with `access_mode` conflicts with an open handle
// (anything but two readers; directories and removes use mode 0). Paths
// compare as the storage's back end compares names (`equivalent_path`):
// on the card /ext/a.txt and /ext/A.txt are the same file.
bool storage_path_already_open(const OpalString* path, FS_AccessMode access_mode, StorageData* storage);

void storage_set_read_only(StorageData* storage, bool read_only);
bool storage_is_read_only(const StorageData* storage);
StorageStatus storage_data_status(const StorageData* storage);
const char* storage_data_status_text(const StorageData* storage);
void storage_data_timestamp(StorageData* storage);
uint32_t storage_data_get_timestamp(const StorageData* storage);
