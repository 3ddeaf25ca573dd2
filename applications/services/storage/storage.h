// The storage client: every thread's way to files on the card.
//
// Each call that touches the file system becomes one request to the storage
// service's thread, and the caller blocks until the service has served it;
// the service alone touches the card. Get the service with
// opal_record_open(RECORD_STORAGE) and close the record when done.
//
// Paths: "/ext/..." (the card's main volume), "/bkp/..." (the read-only
// backup volume), "/data/..." (this application's folder
// /ext/apps_data/<appid>) and "/assets/..." (/ext/apps_assets/<appid>).
// "." and ".." segments and characters FAT forbids are refused with
// FSE_INVALID_NAME.
//
// A null handle or storage, or a handle without a storage, is a failed check.
// Failures are bool or count results; the cause is the handle's error
// (storage_file_get_error) or the returned FS_Error.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "applications/services/storage/filesystem_api_defines.h"
#include "lib/opal/core/opal_string.h"

#define RECORD_STORAGE "storage"

typedef struct Storage Storage;
typedef struct File File;
typedef struct OpalPubSub OpalPubSub;

typedef enum : uint8_t {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3, // a file handle was closed
    StorageEventTypeDirClose = 4,  // a directory handle was closed
} StorageEventType;

// Published on the service's hub (storage_get_pubsub).
typedef struct {
    StorageEventType type;
} StorageEvent;

// ---- Handles ----

// A new closed handle of `storage`.
File* storage_file_alloc(Storage* storage);
// Closes the handle when it is open (also after a failed open), then frees it.
void storage_file_free(File* file);

// ---- Files ----

// Opens a file. While another handle holds the same path in a conflicting mode
// (anything but two readers), waits for the next close in the system and
// tries again; a thread that waits for its own handle deadlocks.
// After a failed open the handle still counts as open: close or free it.
// Errors: FSE_NOT_READY, FSE_INVALID_NAME, FSE_NOT_EXIST (file or parent),
// FSE_EXIST (FSOM_CREATE_NEW), FSE_DENIED (write on a read-only volume, a
// directory), FSE_INTERNAL.
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
// Closes; the handle is closed afterwards whatever the result.
bool storage_file_close(File* file);
// Reads up to `size` bytes (in requests of at most 65535); returns the count
// read, short at the end of the file or on an error.
size_t storage_file_read(File* file, void* buff, size_t size);
// Writes `size` bytes; returns the count written (short on an error:
// FSE_DENIED for a read-only volume or a handle opened for reading).
size_t storage_file_write(File* file, const void* buff, size_t size);
// From the start, or forward from the current position (there is no backward
// relative seek). Beyond the end, a file opened for reading stops at its end
// and a file opened for writing grows to the new position.
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
// Cuts the file at the current position.
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
// Writes what the file holds back to the card.
bool storage_file_sync(File* file);
// True when the position equals the size.
bool storage_file_eof(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
// The back end's own code of the last operation.
int32_t storage_file_get_internal_error(File* file);

// ---- Directories ----

// Opens a directory (waits out conflicting handles like storage_file_open).
bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
// The next entry (FileInfo and name each optional; the name is cut to
// `name_length` - 1 characters). false with FSE_NOT_EXIST after the last one.
// Entries come in a stable order.
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
// Back to the first entry.
bool storage_dir_rewind(File* file);

// ---- Paths ----

// FSE_OK with the entry's metadata (`fileinfo` may be null), FSE_NOT_EXIST,
// FSE_NOT_READY, FSE_INVALID_NAME.
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
// Removes a file or an empty directory. FSE_DENIED for a non-empty directory
// or a read-only volume, FSE_ALREADY_OPEN while any handle holds the path.
FS_Error storage_common_remove(Storage* storage, const char* path);
// Creates one directory level. FSE_EXIST when it exists, FSE_NOT_EXIST when
// the parent is missing, FSE_DENIED on a read-only volume.
FS_Error storage_common_mkdir(Storage* storage, const char* path);
// The RTC time (seconds) of the last change on the path's volume.
FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
// Size and free space of the path's volume (each optional).
FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space);
// Expands the aliases of `path` in place, as the service sees it.
void storage_common_resolve_path(Storage* storage, OpalString* path);
// Whether the two paths name the same entry (case-insensitively, as the
// volume does); with `check_subdir`, whether path2 lies inside path1 or is it.
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir);

// True when stat gives FSE_OK and the entry is not a directory.
bool storage_file_exists(Storage* storage, const char* path);
// True when mkdir gives FSE_OK or FSE_EXIST.
bool storage_simply_mkdir(Storage* storage, const char* path);

// `name` (no directory, no extension) when dirname/name+extension is free,
// else name + the first number N for which dirname/nameN+extension is free
// (plain `name` again when max_len does not exceed the length of name).
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
    OpalString* nextfilename, uint8_t max_len);

// ---- Volumes ----

// FSE_OK when the path's volume is mounted, FSE_NOT_READY when not,
// FSE_INVALID_NAME for a path on no volume.
FS_Error storage_sd_status(Storage* storage, const char* path);
// The backup volume refuses every change while read-only.
bool storage_backup_set_read_only(Storage* storage, bool readonly);

// ---- Events ----

// The service's event hub (StorageEvent messages).
OpalPubSub* storage_get_pubsub(Storage* storage);

// Same as filesystem_api_error_get_desc.
const char* storage_error_get_desc(FS_Error error_id);
