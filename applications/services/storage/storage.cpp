// The storage client: each call becomes one request on the service's queue,
// and the calling thread blocks on its own completion flag until the service
// has served it. The client keeps no file-system state besides the caller's
// handles.
#include "applications/services/storage/storage.h"

#include <stdlib.h>
#include <string.h>

#include "applications/services/storage/storage_i.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/event_flag.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/pubsub.h"

namespace {

constexpr const char* kTag = "StorageApi";
// Largest count one read or write request carries.
constexpr size_t kStorageChunkMax = 0xFFFF;
constexpr uintptr_t kStorageRamBase = 0x20000000;
constexpr uint32_t STORAGE_CLOSE_EVENT_FLAG = 1;

// Trace lines print addresses as offsets into RAM.
const void* storage_trace_address(uintptr_t address) {
    return reinterpret_cast<const void*>(address - kStorageRamBase);
}

const void* storage_trace_file(const File* file) { return storage_trace_address(reinterpret_cast<uintptr_t>(file)); }

const void* storage_trace_id(const File* file) { return storage_trace_address(file->file_id); }

void storage_check_file(const File* file) {
    opal_check(file);
    opal_check(file->storage);
}

// One request: queue it, wait for the service to finish it.
void storage_send(Storage* storage, StorageCommand command, SAData* data, SAReturn* return_data) {
    // The message, the arguments and the return record all live on the blocked caller's stack.
    // Returning before the service is done would leave it with dangling pointers, so this wait
    // must not get a timeout.
    StorageMessage message = {};
    // Each request gets its own lock, created locked, so the wait below cannot pass before the
    // service releases it and threads with requests in flight do not wake each other.
    message.lock = opal_api_lock_alloc_locked();
    message.command = command;
    message.data = data;
    message.return_data = return_data;
    // A full queue makes the caller wait for room. A put that fails must stop here, because no one
    // would release the lock of a message that was never queued.
    opal_check(opal_message_queue_put(storage->message_queue, &message, OpalWaitForever) == OpalStatusOk);
    opal_api_lock_wait_unlock_and_free(message.lock);
}

FS_Error storage_send_path(Storage* storage, StorageCommand command, const char* path) {
    opal_check(storage);
    opal_check(path);
    SAData data = {};
    data.path.path = path;
    // The service works in its own thread, so the caller's identity has to be taken here and sent
    // along.
    data.path.thread_id = opal_thread_get_current_id();
    SAReturn result = {};
    storage_send(storage, command, &data, &result);
    return result.error_value;
}

// A command that carries only the handle; its answer is the returned record.
SAReturn storage_send_file(File* file, StorageCommand command) {
    // The check comes first because file->storage is read below to find the queue.
    storage_check_file(file);
    SAData data = {};
    data.file.file = file;
    SAReturn result = {};
    storage_send(file->storage, command, &data, &result);
    return result;
}

// Reads or writes in requests of at most 65535 bytes, while each moves its
// whole chunk without an error.
size_t storage_file_transfer(File* file, StorageCommand command, uint8_t* buff, size_t size) {
    storage_check_file(file);
    if (size == 0) return 0;
    opal_check(buff);
    size_t total = 0;
    while (true) {
        const uint16_t chunk = uint16_t(size - total < kStorageChunkMax ? size - total : kStorageChunkMax);
        SAData data = {};
        if (command == StorageCommandFileRead) {
            data.fread = {file, buff + total, chunk};
        } else {
            data.fwrite = {file, buff + total, chunk};
        }
        SAReturn result = {};
        storage_send(file->storage, command, &data, &result);
        total += result.uint16_value;
        if (file->error_id != FSE_OK || result.uint16_value != chunk || total >= size) break;
    }
    return total;
}

void storage_close_event_callback(const void* message, void* context) {
    const StorageEvent* event = static_cast<const StorageEvent*>(message);
    if (event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        opal_event_flag_set(static_cast<OpalEventFlag*>(context), STORAGE_CLOSE_EVENT_FLAG);
    }
}

// Sends an open request until it succeeds or fails for another reason than a
// conflicting handle; between tries waits for the next close in the system.
// The subscription is made before the first try, so a close between the
// refusal and the wait is not missed.
bool storage_open_waiting(File* file, StorageCommand command, SAData* data) {
    OpalEventFlag* closed = opal_event_flag_alloc();
    OpalPubSubSubscription* subscription =
        opal_pubsub_subscribe(storage_get_pubsub(file->storage), storage_close_event_callback, closed);
    bool result = false;
    while (true) {
        SAReturn answer = {};
        storage_send(file->storage, command, data, &answer);
        result = answer.bool_value;
        if (result || file->error_id != FSE_ALREADY_OPEN) break;
        opal_event_flag_wait(closed, STORAGE_CLOSE_EVENT_FLAG, OpalFlagWaitAny, OpalWaitForever);
    }
    opal_pubsub_unsubscribe(storage_get_pubsub(file->storage), subscription);
    opal_event_flag_free(closed);
    return result;
}

// "File" or "Dir", as the trace lines name a handle.
const char* storage_kind(StorageCommand command) {
    // Everything but the two directory commands counts as "File".
    return command == StorageCommandDirOpen || command == StorageCommandDirClose ? "Dir" : "File";
}

// The handle counts as open from before the request on, also when it fails
// (the service keeps a record of a failed open until it is closed).
bool storage_open(File* file, const char* path, StorageCommand command, SAData* data) {
    storage_check_file(file);
    opal_check(path);
    file->type = command == StorageCommandDirOpen ? FileTypeOpenDir : FileTypeOpenFile;
    const bool result = storage_open_waiting(file, command, data);
    OPAL_LOG_T(
        kTag, "%s %p - %p open (%s)", storage_kind(command), storage_trace_file(file), storage_trace_id(file), path);
    return result;
}

// The handle is closed afterwards whatever the answer.
bool storage_close(File* file, StorageCommand command) {
    const SAReturn result = storage_send_file(file, command);
    OPAL_LOG_T(kTag, "%s %p - %p closed", storage_kind(command), storage_trace_file(file), storage_trace_id(file));
    file->type = FileTypeClosed;
    return result.bool_value;
}

} // namespace

// ---- Handles ----

File* storage_file_alloc(Storage* storage) {
    opal_check(storage);
    File* file = static_cast<File*>(malloc(sizeof(File)));
    file->type = FileTypeClosed;
    file->storage = storage;
    OPAL_LOG_T(kTag, "File/Dir %p alloc", storage_trace_file(file));
    return file;
}

void storage_file_free(File* file) {
    storage_check_file(file);
    if (storage_file_is_open(file)) {
        if (storage_file_is_dir(file)) {
            storage_dir_close(file);
        } else {
            storage_file_close(file);
        }
    }
    OPAL_LOG_T(kTag, "File/Dir %p free", storage_trace_file(file));
    free(file);
}

// ---- Files ----

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    SAData data = {};
    // The handle is only stored here, not dereferenced; storage_open checks it and the path before
    // anything is sent.
    data.fopen = {file, path, access_mode, open_mode, opal_thread_get_current_id()};
    return storage_open(file, path, StorageCommandFileOpen, &data);
}

bool storage_file_close(File* file) { return storage_close(file, StorageCommandFileClose); }

size_t storage_file_read(File* file, void* buff, size_t size) {
    return storage_file_transfer(file, StorageCommandFileRead, static_cast<uint8_t*>(buff), size);
}

size_t storage_file_write(File* file, const void* buff, size_t size) {
    // The service only reads from the buffer of a write.
    return storage_file_transfer(
        file, StorageCommandFileWrite, const_cast<uint8_t*>(static_cast<const uint8_t*>(buff)), size);
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    storage_check_file(file);
    SAData data = {};
    data.fseek.file = file;
    data.fseek.offset = offset;
    data.fseek.from_start = from_start;
    SAReturn result = {};
    storage_send(file->storage, StorageCommandFileSeek, &data, &result);
    return result.bool_value;
}

uint64_t storage_file_tell(File* file) { return storage_send_file(file, StorageCommandFileTell).uint64_value; }

bool storage_file_truncate(File* file) { return storage_send_file(file, StorageCommandFileTruncate).bool_value; }

uint64_t storage_file_size(File* file) { return storage_send_file(file, StorageCommandFileSize).uint64_value; }

bool storage_file_sync(File* file) { return storage_send_file(file, StorageCommandFileSync).bool_value; }

bool storage_file_eof(File* file) { return storage_send_file(file, StorageCommandFileEof).bool_value; }

bool storage_file_is_open(File* file) {
    storage_check_file(file);
    // Answers from the client's own mark without asking the service, so it is also true after a
    // failed open.
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    storage_check_file(file);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    storage_check_file(file);
    // Read straight from the handle, without a request. The next operation on the handle replaces
    // the value, so fetch the cause of a failed open before closing.
    return file->error_id;
}

int32_t storage_file_get_internal_error(File* file) {
    storage_check_file(file);
    return file->internal_error_id;
}

// ---- Directories ----

bool storage_dir_open(File* file, const char* path) {
    SAData data = {};
    data.dopen = {file, path, opal_thread_get_current_id()};
    return storage_open(file, path, StorageCommandDirOpen, &data);
}

bool storage_dir_close(File* file) { return storage_close(file, StorageCommandDirClose); }

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    storage_check_file(file);
    SAData data = {};
    data.dread.file = file;
    // Both output pointers go out unchecked because either may be null when the caller does not
    // want that part.
    data.dread.fileinfo = fileinfo;
    data.dread.name = name;
    data.dread.name_length = name_length;
    SAReturn result = {};
    storage_send(file->storage, StorageCommandDirRead, &data, &result);
    return result.bool_value;
}

bool storage_dir_rewind(File* file) { return storage_send_file(file, StorageCommandDirRewind).bool_value; }

// ---- Paths ----

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    opal_check(storage);
    opal_check(path);
    SAData data = {};
    data.cstat.path = path;
    // Not checked like the path, since a null here just asks whether the entry exists;
    // storage_get_next_filename relies on that.
    data.cstat.fileinfo = fileinfo;
    data.cstat.thread_id = opal_thread_get_current_id();
    SAReturn result = {};
    storage_send(storage, StorageCommandCommonStat, &data, &result);
    return result.error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return storage_send_path(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return storage_send_path(storage, StorageCommandCommonMkDir, path);
}

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    opal_check(storage);
    opal_check(path);
    opal_check(timestamp);
    SAData data = {};
    data.ctimestamp.path = path;
    data.ctimestamp.timestamp = timestamp;
    data.ctimestamp.thread_id = opal_thread_get_current_id();
    SAReturn result = {};
    storage_send(storage, StorageCommandCommonTimestamp, &data, &result);
    return result.error_value;
}

FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space) {
    opal_check(storage);
    opal_check(fs_path);
    bool is_read_only = false;
    SAData data = {};
    data.cfsinfo.fs_path = fs_path;
    data.cfsinfo.total_space = total_space;
    data.cfsinfo.free_space = free_space;
    data.cfsinfo.is_read_only = &is_read_only;
    data.cfsinfo.thread_id = opal_thread_get_current_id();
    SAReturn result = {};
    storage_send(storage, StorageCommandCommonFSInfo, &data, &result);
    return result.error_value;
}

void storage_common_resolve_path(Storage* storage, OpalString* path) {
    opal_check(storage);
    opal_check(path);
    SAData data = {};
    // The service edits the caller's string object itself, so no other thread may use the string
    // during the call.
    data.cresolvepath.path = path;
    data.cresolvepath.thread_id = opal_thread_get_current_id();
    SAReturn result = {};
    storage_send(storage, StorageCommandCommonResolvePath, &data, &result);
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir) {
    opal_check(storage);
    opal_check(path1);
    opal_check(path2);
    SAData data = {};
    data.cequivpath.path1 = path1;
    data.cequivpath.path2 = path2;
    data.cequivpath.check_subdir = check_subdir;
    data.cequivpath.thread_id = opal_thread_get_current_id();
    SAReturn result = {};
    storage_send(storage, StorageCommandCommonEquivalentPath, &data, &result);
    return result.bool_value;
}

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info = {};
    // The metadata is looked at only after FSE_OK. Any error gives false, so an unmounted volume
    // looks the same as a missing file.
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    const FS_Error error = storage_common_mkdir(storage, path);
    // An existing entry counts as success, which lets callers repeat the call freely. Only one
    // level is made: "/ext/a/b" without "/ext/a" gives false.
    return error == FSE_OK || error == FSE_EXIST;
}

void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
    OpalString* nextfilename, uint8_t max_len) {
    opal_check(storage);
    opal_check(dirname && filename && fileextension && nextfilename);
    OpalString* candidate = opal_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t number = 0;
    while (storage_common_stat(storage, opal_string_get_cstr(candidate), nullptr) == FSE_OK) {
        number++;
        opal_string_printf(candidate, "%s/%s%d%s", dirname, filename, int(number), fileextension);
    }
    if (number != 0 && max_len > strlen(filename)) {
        opal_string_printf(nextfilename, "%s%d", filename, int(number));
    } else {
        opal_string_printf(nextfilename, "%s", filename);
    }
    opal_string_free(candidate);
}

// ---- Volumes ----

FS_Error storage_sd_status(Storage* storage, const char* path) {
    return storage_send_path(storage, StorageCommandSDStatus, path);
}

bool storage_backup_set_read_only(Storage* storage, bool readonly) {
    opal_check(storage);
    SAData data = {};
    // The request names no path or thread, as it concerns the backup volume as a whole.
    data.readonly.readonly = readonly;
    SAReturn result = {};
    storage_send(storage, StorageCommandBackupReadOnly, &data, &result);
    return result.bool_value;
}

// ---- Events and texts ----

OpalPubSub* storage_get_pubsub(Storage* storage) {
    opal_check(storage);
    // Handed out directly, without a request. The hub belongs to the service, so callers may
    // subscribe but must not free it.
    return storage->pubsub;
}

const char* storage_error_get_desc(FS_Error error_id) { return filesystem_api_error_get_desc(error_id); }
