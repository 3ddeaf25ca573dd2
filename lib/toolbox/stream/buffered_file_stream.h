// A file stream behind a 1024-byte cache, so that line-by-line and byte-wise
// reading costs one storage request per 1024 bytes.
//
// The cache is in read mode (it holds file bytes before the file position)
// or in write mode (it holds bytes still to be written at the file position).
// Close and free write pending bytes first.
#pragma once

#include "applications/services/storage/storage.h"
#include "lib/toolbox/stream/stream.h"

// A null storage is a failed check.
Stream* buffered_file_stream_alloc(Storage* storage);
// Open, close and sync fail a check on a null stream or one that is not a
// buffered file stream.
bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
// Writes pending bytes (false, file left open, when that fails), then closes.
bool buffered_file_stream_close(Stream* stream);
// Writes pending bytes; true when there were none.
bool buffered_file_stream_sync(Stream* stream);
// The error of the underlying file's last operation.
FS_Error buffered_file_stream_get_error(Stream* stream);
