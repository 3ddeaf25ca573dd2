// File-system vocabulary shared by the storage client, the storage service
// and its back ends: result codes, access and open modes, entry metadata.
#pragma once

#include <stdint.h>

// Access mode of an open file. The service tests the write bit (2), not the
// whole value.
typedef enum : uint8_t {
    FSAM_READ = 1,
    FSAM_WRITE = 2,
    FSAM_READ_WRITE = 3,
} FS_AccessMode;

// Open mode of a file: one or more of these bits.
typedef enum : uint8_t {
    FSOM_OPEN_EXISTING = 1,  // the file must exist
    FSOM_OPEN_ALWAYS = 2,    // open, create when missing
    FSOM_OPEN_APPEND = 4,    // open or create, position at the end
    FSOM_CREATE_NEW = 8,     // create; FSE_EXIST when it exists
    FSOM_CREATE_ALWAYS = 16, // create or truncate to zero
} FS_OpenMode;

// Result of every storage operation.
typedef enum : uint8_t {
    FSE_OK = 0,                // "OK"
    FSE_NOT_READY = 1,         // "filesystem not ready": the volume is not mounted
    FSE_EXIST = 2,             // "file/dir already exist"
    FSE_NOT_EXIST = 3,         // "file/dir not exist"
    FSE_INVALID_PARAMETER = 4, // "invalid parameter": for example a handle the service does not know
    FSE_DENIED = 5,            // "access denied": read-only volume, non-empty directory, wrong access
    FSE_INVALID_NAME = 6,      // "invalid name/path": no volume, or a name the volume cannot hold
    FSE_INTERNAL = 7,          // "internal error"
    FSE_NOT_IMPLEMENTED = 8,   // "function not implemented"
    FSE_ALREADY_OPEN = 9,      // "file is already open" in a conflicting mode
} FS_Error;

// FileInfo.flags bits.
typedef enum : uint8_t {
    FSF_DIRECTORY = 1,
} FS_Flags;

// Metadata of one directory entry.
typedef struct {
    uint8_t flags; // FS_Flags
    uint64_t size; // bytes; 0 for directories
} FileInfo;

// The text of an error ("unknown error" for values outside the list).
const char* filesystem_api_error_get_desc(FS_Error error_id);

// The FSF_DIRECTORY bit. A null argument is a failed assertion.
bool file_info_is_dir(const FileInfo* file_info);
