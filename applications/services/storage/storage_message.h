// The request messages between the storage client and the storage service.
// Argument and result records live on the caller's stack; the caller blocks
// until the service sets the lock, so they outlive the request.
#pragma once

#include <stdint.h>

#include "applications/services/storage/filesystem_api_internal.h"
#include "lib/opal/core/api_lock.h"
#include "lib/opal/core/opal_string.h"
#include "lib/opal/core/thread.h"

// A request to open a file. The path may still begin with an alias; thread_id selects the
// application id that "/data" or "/assets" is expanded with.
typedef struct {
    File* file;
    const char* path;
    FS_AccessMode access_mode;
    FS_OpenMode open_mode;
    OpalThreadId thread_id;
} SADataFOpen;

typedef struct {
    File* file;
    void* buff;
    // The count is 16 bits wide here and in the result's uint16_value, so one request moves at
    // most 65535 bytes and longer reads must be split.
    uint16_t bytes_to_read;
} SADataFRead;

typedef struct {
    File* file;
    const void* buff;
    // Limited to 65535 bytes like a read; the result tells how many the back end reports as
    // written, and 0 also stands for a refused write.
    uint16_t bytes_to_write;
} SADataFWrite;

typedef struct {
    File* file;
    uint32_t offset;
    bool from_start;
} SADataFSeek;

// Has no access mode: the service opens directories with mode 0, which conflicts with every open
// handle on the same path.
typedef struct {
    File* file;
    const char* path;
    OpalThreadId thread_id;
} SADataDOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    uint16_t name_length;
} SADataDRead;

typedef struct {
    const char* path;
    // Written only when the request returns FSE_OK; otherwise the caller's value is left as it
    // was.
    uint32_t* timestamp;
    OpalThreadId thread_id;
} SADataCTimestamp;

typedef struct {
    const char* path;
    FileInfo* fileinfo;
    OpalThreadId thread_id;
} SADataCStat;

typedef struct {
    // May be null, unlike the path of the other requests, where null is a failed check.
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    bool* is_read_only;
    OpalThreadId thread_id;
} SADataCFSInfo;

typedef struct {
    // Both input and output: the alias is expanded in place in the caller's string.
    OpalString* path;
    OpalThreadId thread_id;
} SADataCResolvePath;

typedef struct {
    const char* path1;
    const char* path2;
    // False asks whether the two paths are the same; true asks whether path2 is path1 or lies
    // below it.
    bool check_subdir;
    OpalThreadId thread_id;
} SADataCEquivPath;

typedef struct {
    const char* path;
    SDInfo* info;
    OpalThreadId thread_id;
} SAInfo;

// Shared by the requests that need a path and no more: remove, make directory, format, mount,
// unmount, make partitions and card status.
typedef struct {
    const char* path;
    OpalThreadId thread_id;
} SADataPath;

// Used by both closes and by the commands listed in storage_handle_commands.
typedef struct {
    File* file;
} SADataFile;

typedef struct {
    bool readonly;
} SAReadOnly;

typedef struct {
    uint32_t id;
} SADataError;

// The union has no tag of its own. StorageMessage::command decides which member is valid, so
// sender and service must agree on the pairing for each command.
typedef union {
    SADataFOpen fopen;
    SADataFRead fread;
    SADataFWrite fwrite;
    SADataFSeek fseek;
    SADataDOpen dopen;
    SADataDRead dread;
    SADataCTimestamp ctimestamp;
    SADataCStat cstat;
    SADataCFSInfo cfsinfo;
    SADataCResolvePath cresolvepath;
    SADataCEquivPath cequivpath;
    SAInfo sdinfo;
    SADataPath path;
    SADataFile file;
    SAReadOnly readonly;
    SADataError error;
} SAData;

// The command also decides which member the service writes. StorageCommandCommonResolvePath writes
// none, as its answer is the changed path string.
typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
} SAReturn;

typedef enum : uint8_t {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
} StorageCommand;

typedef struct {
    OpalApiLock lock; // the service sets value 1 when done
    StorageCommand command;
    SAData* data;
    SAReturn* return_data;
} StorageMessage;
