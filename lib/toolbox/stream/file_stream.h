// A stream over one storage file. Every operation is one or more storage
// requests; put a buffered file stream in front for byte-wise work.
#pragma once

#include "applications/services/storage/storage.h"
#include "lib/toolbox/stream/stream.h"

// A new file stream with its own (closed) File. A null storage is a failed check.
Stream* file_stream_alloc(Storage* storage);
// storage_file_open on the stream's file. A null stream or one that is not a
// file stream is a failed check (as for close and the getters).
bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool file_stream_close(Stream* stream);
// The error of the stream's file's last operation.
FS_Error file_stream_get_error(Stream* stream);
