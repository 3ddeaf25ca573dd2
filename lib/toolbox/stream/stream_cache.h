// A 1024-byte cache in front of a stream, with a cursor. Used by the buffered
// file stream. Invariant: position <= data_size <= STREAM_CACHE_SIZE (a cache
// operation that finds it broken is a failed assertion).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/toolbox/stream/stream.h"

#define STREAM_CACHE_SIZE 1024u

typedef struct StreamCache StreamCache;

StreamCache* stream_cache_alloc(void);
void stream_cache_free(StreamCache* cache);
// Empties the cache.
void stream_cache_drop(StreamCache* cache);
// The cursor stands at the end of the valid bytes.
bool stream_cache_at_end(StreamCache* cache);
// Valid bytes.
size_t stream_cache_size(StreamCache* cache);
// The cursor.
size_t stream_cache_pos(StreamCache* cache);
// Replaces the content with up to STREAM_CACHE_SIZE bytes read from `stream`;
// the cursor goes to 0. Returns the bytes read.
size_t stream_cache_fill(StreamCache* cache, Stream* stream);
// Writes every valid byte to `stream` and empties the cache; true when all
// were written.
bool stream_cache_flush(StreamCache* cache, Stream* stream);
// Copies out up to `size` bytes from the cursor on, and advances it.
size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size);
// Copies in up to `size` bytes at the cursor (as many as fit), advances it and
// extends the valid bytes when the cursor passes their end.
size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size);
// Moves the cursor by `offset`, stopping at 0 and at the valid bytes' end;
// returns the offset actually moved.
int32_t stream_cache_seek(StreamCache* cache, int32_t offset);
