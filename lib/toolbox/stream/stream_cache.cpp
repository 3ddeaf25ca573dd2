// The stream cache: a fixed block with a cursor.
#include "lib/toolbox/stream/stream_cache.h"

#include <stdlib.h>
#include <string.h>

#include "lib/opal/core/check.h"

struct StreamCache {
    uint8_t data[STREAM_CACHE_SIZE];
    size_t data_size; // valid bytes in data
    size_t position;  // cursor, at most data_size
};

namespace {

StreamCache* stream_cache_sane(StreamCache* cache) {
    opal_check(cache);
    opal_assert(cache->position <= cache->data_size && cache->data_size <= STREAM_CACHE_SIZE);
    return cache;
}

} // namespace

StreamCache* stream_cache_alloc(void) { return static_cast<StreamCache*>(calloc(1, sizeof(StreamCache))); }

void stream_cache_free(StreamCache* cache) {
    opal_check(cache);
    free(cache);
}

void stream_cache_drop(StreamCache* cache) {
    stream_cache_sane(cache);
    cache->data_size = 0;
    cache->position = 0;
}

bool stream_cache_at_end(StreamCache* cache) {
    stream_cache_sane(cache);
    return cache->position == cache->data_size;
}

size_t stream_cache_size(StreamCache* cache) { return stream_cache_sane(cache)->data_size; }

size_t stream_cache_pos(StreamCache* cache) { return stream_cache_sane(cache)->position; }

size_t stream_cache_fill(StreamCache* cache, Stream* stream) {
    stream_cache_sane(cache);
    const size_t got = stream_read(stream, cache->data, STREAM_CACHE_SIZE);
    cache->data_size = got;
    cache->position = 0;
    return got;
}

bool stream_cache_flush(StreamCache* cache, Stream* stream) {
    stream_cache_sane(cache);
    // The whole valid block goes out, not just the part before the cursor, since a seek back may
    // have left written bytes after it.
    const size_t size = cache->data_size;
    const bool result = stream_write(stream, cache->data, size) == size;
    stream_cache_drop(cache);
    return result;
}

size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size) {
    stream_cache_sane(cache);
    const size_t available = cache->data_size - cache->position;
    const size_t count = size < available ? size : available;
    if (count) memcpy(data, cache->data + cache->position, count);
    cache->position += count;
    return count;
}

size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size) {
    stream_cache_sane(cache);
    const size_t room = STREAM_CACHE_SIZE - cache->position;
    const size_t count = size < room ? size : room;
    if (count) memcpy(cache->data + cache->position, data, count);
    cache->position += count;
    if (cache->position > cache->data_size) cache->data_size = cache->position;
    return count;
}

int32_t stream_cache_seek(StreamCache* cache, int32_t offset) {
    stream_cache_sane(cache);
    if (offset > 0) {
        const size_t ahead = cache->data_size - cache->position;
        if (size_t(offset) > ahead) offset = int32_t(ahead);
    } else if (offset < 0) {
        if (size_t(-int64_t(offset)) > cache->position) offset = -int32_t(cache->position);
    }
    cache->position = size_t(int64_t(cache->position) + offset);
    return offset;
}
