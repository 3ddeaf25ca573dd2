// Texts of the file-system results.
#include "applications/services/storage/filesystem_api_defines.h"

#include <stddef.h>

#include "lib/opal/core/check.h"

namespace {

constexpr const char* fs_error_texts[] = {
    "OK",                       // FSE_OK
    "filesystem not ready",     // FSE_NOT_READY
    "file/dir already exist",   // FSE_EXIST
    "file/dir not exist",       // FSE_NOT_EXIST
    "invalid parameter",        // FSE_INVALID_PARAMETER
    "access denied",            // FSE_DENIED
    "invalid name/path",        // FSE_INVALID_NAME
    "internal error",           // FSE_INTERNAL
    "function not implemented", // FSE_NOT_IMPLEMENTED
    "file is already open",     // FSE_ALREADY_OPEN
};

} // namespace

const char* filesystem_api_error_get_desc(FS_Error error_id) {
    if (size_t(error_id) < sizeof(fs_error_texts) / sizeof(fs_error_texts[0])) {
        return fs_error_texts[error_id];
    }
    return "unknown error";
}

bool file_info_is_dir(const FileInfo* file_info) {
    opal_assert(file_info);
    return (file_info->flags & FSF_DIRECTORY) != 0;
}
