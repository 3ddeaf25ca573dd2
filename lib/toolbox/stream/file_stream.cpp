// The file stream: the nine stream operations as storage calls on one File.
// Positions and sizes are cut to 32 bits.
#include "lib/toolbox/stream/file_stream.h"

#include <stdlib.h>

#include "lib/opal/core/check.h"
#include "lib/opal/core/opal_string.h"
#include "lib/toolbox/stream/stream_i.h"

namespace {

// Turns stream operations into calls on one storage File that the stream owns, reached through a
// table whose address doubles as the type check. Position and size are not stored here but asked
// of the File on each call. Delete-and-insert is built from the generic stream calls: the new
// content is assembled in a second file stream and copied back. A stream is allocated first and
// opened after that, and freeing it releases the File too.
struct FileStream {
    Stream stream_base;
    // Borrowed: freeing the stream leaves it alone.
    Storage* storage;
    File* file; // owned
};

// Declared ahead because the cast below compares against its address, while the table needs the
// functions defined in between.
extern const StreamVTable file_stream_vtable;

FileStream* file_stream_cast(Stream* stream) {
    opal_check(stream);
    opal_check(stream->vtable == &file_stream_vtable);
    // Works because stream_base is the first member, so both pointers share one address.
    return reinterpret_cast<FileStream*>(stream);
}

void file_stream_free(Stream* stream) {
    FileStream* fs = file_stream_cast(stream);
    storage_file_free(fs->file);
    free(fs);
}

bool file_stream_eof(Stream* stream) { return storage_file_eof(file_stream_cast(stream)->file); }

bool file_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    FileStream* fs = file_stream_cast(stream);
    const int64_t size = int64_t(uint32_t(storage_file_size(fs->file)));
    int64_t target = 0;
    switch (offset_type) {
    case StreamOffsetFromStart: target = offset; break;
    case StreamOffsetFromEnd: target = size + offset; break;
    case StreamOffsetFromCurrent: target = int64_t(uint32_t(storage_file_tell(fs->file))) + offset; break;
    default: storage_file_seek(fs->file, 0, true); return false;
    }
    if (target < 0) {
        storage_file_seek(fs->file, 0, true);
        return false;
    }
    if (target > size) {
        storage_file_seek(fs->file, uint32_t(size), true);
        return false;
    }
    return storage_file_seek(fs->file, uint32_t(target), true);
}

size_t file_stream_tell(Stream* stream) { return uint32_t(storage_file_tell(file_stream_cast(stream)->file)); }

size_t file_stream_size(Stream* stream) { return uint32_t(storage_file_size(file_stream_cast(stream)->file)); }

void file_stream_clean(Stream* stream) {
    FileStream* fs = file_stream_cast(stream);
    // The cut is made at the current position, so that has to be 0 first.
    storage_file_seek(fs->file, 0, true);
    storage_file_truncate(fs->file);
}

size_t file_stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return storage_file_write(file_stream_cast(stream)->file, data, size);
}

size_t file_stream_read(Stream* stream, uint8_t* data, size_t size) {
    return storage_file_read(file_stream_cast(stream)->file, data, size);
}

// Rebuilds the file through a scratch file on the main volume: the bytes
// before the position, the inserted content, the bytes after the deleted
// ones; then copies it back over the file.
bool file_stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context) {
    FileStream* fs = file_stream_cast(stream);
    OpalString* name = opal_string_alloc();
    storage_get_next_filename(fs->storage, "/ext", ".scratch", ".pad", name, 255);
    OpalString* scratch_path = opal_string_alloc_printf("/ext/%s.pad", opal_string_get_cstr(name));
    opal_string_free(name);

    Stream* scratch = file_stream_alloc(fs->storage);
    const bool created =
        file_stream_open(scratch, opal_string_get_cstr(scratch_path), FSAM_READ_WRITE, FSOM_CREATE_NEW);
    bool result = created;
    do {
        if (!result) break;
        const size_t position = stream_tell(stream);
        const size_t size = stream_size(stream);
        const size_t after = size > position ? size - position : 0;
        const size_t deleted = delete_size < after ? delete_size : after;
        const size_t tail = after - deleted;

        if (!(result = stream_rewind(stream))) break;
        if (!(result = stream_copy(stream, scratch, position) == position)) break;
        if (write_cb && !(result = write_cb(scratch, context))) break;
        const size_t inserted_end = stream_tell(scratch);
        if (!(result = stream_seek(stream, int32_t(deleted), StreamOffsetFromCurrent))) break;
        if (!(result = stream_copy(stream, scratch, tail) == tail)) break;

        const size_t total = stream_size(scratch);
        if (!(result = stream_rewind(stream) && stream_rewind(scratch))) break;
        if (!(result = stream_copy(scratch, stream, total) == total)) break;
        if (!(result = storage_file_truncate(fs->file))) break;
        result = stream_seek(stream, int32_t(inserted_end), StreamOffsetFromStart);
    } while (false);

    stream_free(scratch);
    // Only a scratch file made here is removed: a name that turned out to be
    // taken belongs to someone else.
    if (created) storage_common_remove(fs->storage, opal_string_get_cstr(scratch_path));
    opal_string_free(scratch_path);
    return result;
}

const StreamVTable file_stream_vtable = {
    .free = file_stream_free,
    .eof = file_stream_eof,
    .clean = file_stream_clean,
    .seek = file_stream_seek,
    .tell = file_stream_tell,
    .size = file_stream_size,
    .write = file_stream_write,
    .read = file_stream_read,
    .delete_and_insert = file_stream_delete_and_insert,
};

} // namespace

Stream* file_stream_alloc(Storage* storage) {
    opal_check(storage);
    FileStream* fs = static_cast<FileStream*>(malloc(sizeof(FileStream)));
    fs->stream_base.vtable = &file_stream_vtable;
    fs->storage = storage;
    fs->file = storage_file_alloc(storage);
    return &fs->stream_base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    return storage_file_open(file_stream_cast(stream)->file, path, access_mode, open_mode);
}

bool file_stream_close(Stream* stream) { return storage_file_close(file_stream_cast(stream)->file); }

FS_Error file_stream_get_error(Stream* stream) { return storage_file_get_error(file_stream_cast(stream)->file); }
