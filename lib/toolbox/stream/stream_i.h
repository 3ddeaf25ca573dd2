// What a concrete stream implements: its table of operations. A concrete
// stream places `Stream` first and is handed around as `Stream*`.
#pragma once

#include "lib/toolbox/stream/stream.h"

typedef struct {
    void (*const free)(Stream* stream);
    bool (*const eof)(Stream* stream);
    void (*const clean)(Stream* stream);
    bool (*const seek)(Stream* stream, int32_t offset, StreamOffset offset_type);
    size_t (*const tell)(Stream* stream);
    size_t (*const size)(Stream* stream);
    size_t (*const write)(Stream* stream, const uint8_t* data, size_t size);
    size_t (*const read)(Stream* stream, uint8_t* data, size_t size);
    bool (*const delete_and_insert)(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context);
} StreamVTable;

struct Stream {
    const StreamVTable* vtable;
};
