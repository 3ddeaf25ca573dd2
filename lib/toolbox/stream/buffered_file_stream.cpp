// The buffered file stream: a StreamCache in front of a file stream.
//
// Read mode (sync_pending false): the cache holds the data_size file bytes
// before the file position; the logical position is file position -
// data_size + cursor. Write mode (sync_pending true): the cache holds bytes
// to be written at the file position; the logical position is file position
// + cursor.
#include "lib/toolbox/stream/buffered_file_stream.h"

#include <stdlib.h>

#include "lib/opal/core/check.h"
#include "lib/toolbox/stream/file_stream.h"
#include "lib/toolbox/stream/stream_cache.h"
#include "lib/toolbox/stream/stream_i.h"

namespace {

struct BufferedFileStream {
    Stream stream_base;
    Stream* file_stream; // owned
    StreamCache* cache;  // owned
    bool sync_pending;   // the cache holds bytes not yet in the file
};

extern const StreamVTable buffered_file_stream_vtable;

BufferedFileStream* buffered_cast(Stream* stream) {
    opal_check(stream);
    opal_check(stream->vtable == &buffered_file_stream_vtable);
    return reinterpret_cast<BufferedFileStream*>(stream);
}

// Leaves write mode: writes the cached bytes and puts the file position back
// on the logical one. A failure loses the cached bytes.
bool buffered_flush(BufferedFileStream* bs) {
    const size_t size = stream_cache_size(bs->cache);
    const size_t position = stream_cache_pos(bs->cache);
    bool result = stream_cache_flush(bs->cache, bs->file_stream);
    if (result && position < size) {
        result = stream_seek(bs->file_stream, int32_t(position) - int32_t(size), StreamOffsetFromCurrent);
    }
    bs->sync_pending = false;
    return result;
}

// Leaves read mode: moves the file position back onto the logical one and
// empties the cache.
bool buffered_unread(BufferedFileStream* bs) {
    bool result = true;
    const size_t size = stream_cache_size(bs->cache);
    const size_t position = stream_cache_pos(bs->cache);
    if (size > 0 && position < size) {
        result = stream_seek(bs->file_stream, int32_t(position) - int32_t(size), StreamOffsetFromCurrent);
    }
    stream_cache_drop(bs->cache);
    return result;
}

// Back to the file's own position, whatever the mode.
bool buffered_settle(BufferedFileStream* bs) { return bs->sync_pending ? buffered_flush(bs) : buffered_unread(bs); }

void buffered_free(Stream* stream) {
    BufferedFileStream* bs = buffered_cast(stream);
    if (bs->sync_pending) buffered_flush(bs);
    stream_free(bs->file_stream);
    stream_cache_free(bs->cache);
    free(bs);
}

size_t buffered_tell(Stream* stream) {
    BufferedFileStream* bs = buffered_cast(stream);
    size_t position = stream_tell(bs->file_stream) + stream_cache_pos(bs->cache);
    if (!bs->sync_pending) position -= stream_cache_size(bs->cache);
    return position;
}

size_t buffered_size(Stream* stream) {
    BufferedFileStream* bs = buffered_cast(stream);
    size_t size = stream_size(bs->file_stream);
    if (bs->sync_pending) {
        const size_t end = stream_tell(bs->file_stream) + stream_cache_size(bs->cache);
        if (end > size) size = end;
    }
    return size;
}

bool buffered_eof(Stream* stream) {
    BufferedFileStream* bs = buffered_cast(stream);
    if (bs->sync_pending) {
        // The logical position has reached the logical size.
        return buffered_tell(stream) >= buffered_size(stream);
    }
    return stream_cache_at_end(bs->cache) && stream_eof(bs->file_stream);
}

bool buffered_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    BufferedFileStream* bs = buffered_cast(stream);
    int64_t remainder = offset;
    if (offset_type == StreamOffsetFromCurrent) {
        // First within the cache, without any storage request.
        remainder -= stream_cache_seek(bs->cache, offset);
        if (remainder == 0) return true;
        if (bs->sync_pending) {
            // After the flush the file position is the logical one, from
            // which the remainder applies.
            if (!buffered_flush(bs)) return false;
            return stream_seek(bs->file_stream, int32_t(remainder), StreamOffsetFromCurrent);
        }
        // Read mode: the file position lies at the cache's end, so a move
        // back past the cache's start also crosses the cached bytes.
        if (remainder < 0) remainder -= int64_t(stream_cache_size(bs->cache));
        stream_cache_drop(bs->cache);
        return stream_seek(bs->file_stream, int32_t(remainder), StreamOffsetFromCurrent);
    }
    if (bs->sync_pending) {
        if (!buffered_flush(bs)) return false;
    } else {
        stream_cache_drop(bs->cache);
    }
    return stream_seek(bs->file_stream, offset, offset_type);
}

size_t buffered_read(Stream* stream, uint8_t* data, size_t size) {
    BufferedFileStream* bs = buffered_cast(stream);
    size_t done = 0;
    while (true) {
        done += stream_cache_read(bs->cache, data + done, size - done);
        if (done >= size) break;
        if (bs->sync_pending && !buffered_flush(bs)) break;
        if (stream_cache_fill(bs->cache, bs->file_stream) == 0) break;
    }
    return done;
}

size_t buffered_write(Stream* stream, const uint8_t* data, size_t size) {
    BufferedFileStream* bs = buffered_cast(stream);
    if (!bs->sync_pending && !buffered_unread(bs)) return 0;
    size_t done = 0;
    while (true) {
        bs->sync_pending = true;
        done += stream_cache_write(bs->cache, data + done, size - done);
        if (done >= size) return size;
        bs->sync_pending = false;
        if (!stream_cache_flush(bs->cache, bs->file_stream)) break;
    }
    return done;
}

void buffered_clean(Stream* stream) {
    BufferedFileStream* bs = buffered_cast(stream);
    bs->sync_pending = false;
    stream_cache_drop(bs->cache);
    stream_clean(bs->file_stream);
}

bool buffered_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context) {
    BufferedFileStream* bs = buffered_cast(stream);
    if (!buffered_settle(bs)) return false;
    return stream_delete_and_insert(bs->file_stream, delete_size, write_cb, context);
}

const StreamVTable buffered_file_stream_vtable = {
    .free = buffered_free,
    .eof = buffered_eof,
    .clean = buffered_clean,
    .seek = buffered_seek,
    .tell = buffered_tell,
    .size = buffered_size,
    .write = buffered_write,
    .read = buffered_read,
    .delete_and_insert = buffered_delete_and_insert,
};

} // namespace

Stream* buffered_file_stream_alloc(Storage* storage) {
    BufferedFileStream* bs = static_cast<BufferedFileStream*>(malloc(sizeof(BufferedFileStream)));
    bs->stream_base.vtable = &buffered_file_stream_vtable;
    bs->file_stream = file_stream_alloc(storage);
    bs->cache = stream_cache_alloc();
    bs->sync_pending = false;
    return &bs->stream_base;
}

bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    BufferedFileStream* bs = buffered_cast(stream);
    return file_stream_open(bs->file_stream, path, access_mode, open_mode);
}

bool buffered_file_stream_close(Stream* stream) {
    BufferedFileStream* bs = buffered_cast(stream);
    if (!buffered_settle(bs)) return false;
    return file_stream_close(bs->file_stream);
}

bool buffered_file_stream_sync(Stream* stream) {
    BufferedFileStream* bs = buffered_cast(stream);
    return bs->sync_pending ? buffered_flush(bs) : true;
}

FS_Error buffered_file_stream_get_error(Stream* stream) {
    return file_stream_get_error(buffered_cast(stream)->file_stream);
}
