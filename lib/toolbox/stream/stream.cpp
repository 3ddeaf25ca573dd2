// The generic stream operations: dispatch through the table, and line
// reading, character search and copying over it. Line and search work uses
// 32-byte stack buffers; copying one 512-byte heap buffer.
#include "lib/toolbox/stream/stream.h"

#include <stdlib.h>

#include "lib/opal/core/check.h"
#include "lib/toolbox/stream/stream_i.h"

namespace {

constexpr size_t kStreamScanChunk = 32;
constexpr size_t kStreamCopyChunk = 512;

const StreamVTable* stream_vtable(Stream* stream) {
    opal_check(stream);
    return stream->vtable;
}

bool stream_seek_to_char_forward(Stream* stream, char c) {
    // The byte under the position never matches.
    if (!stream_seek(stream, 1, StreamOffsetFromCurrent)) return false;
    uint8_t buffer[kStreamScanChunk];
    while (true) {
        const size_t got = stream_read(stream, buffer, sizeof(buffer));
        for (size_t i = 0; i < got; i++) {
            if (buffer[i] == uint8_t(c)) {
                // Back from the end of the chunk onto the match.
                return stream_seek(stream, int32_t(i) - int32_t(got), StreamOffsetFromCurrent);
            }
        }
        if (got < sizeof(buffer)) return false;
    }
}

bool stream_seek_to_char_backward(Stream* stream, char c) {
    size_t end = stream_tell(stream); // bytes before `end` are examined
    uint8_t buffer[kStreamScanChunk];
    while (end > 0) {
        const size_t chunk = end < sizeof(buffer) ? end : sizeof(buffer);
        const size_t start = end - chunk;
        // A seek the storage refuses (a card error) ends the search as not
        // found, rather than stopping the system.
        if (!stream_seek(stream, int32_t(start), StreamOffsetFromStart)) return false;
        const size_t got = stream_read(stream, buffer, chunk);
        for (size_t i = got; i > 0; i--) {
            if (buffer[i - 1] == uint8_t(c)) {
                return stream_seek(stream, int32_t(start + i - 1), StreamOffsetFromStart);
            }
        }
        if (got < sizeof(buffer)) return false;
        end = start;
    }
    return false;
}

} // namespace

void stream_free(Stream* stream) { stream_vtable(stream)->free(stream); }

void stream_clean(Stream* stream) { stream_vtable(stream)->clean(stream); }

bool stream_eof(Stream* stream) { return stream_vtable(stream)->eof(stream); }

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    return stream_vtable(stream)->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) { return stream_vtable(stream)->tell(stream); }

size_t stream_size(Stream* stream) { return stream_vtable(stream)->size(stream); }

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return stream_vtable(stream)->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) {
    return stream_vtable(stream)->read(stream, data, size);
}

bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context) {
    return stream_vtable(stream)->delete_and_insert(stream, delete_size, write_cb, context);
}

bool stream_rewind(Stream* stream) { return stream_seek(stream, 0, StreamOffsetFromStart); }

bool stream_read_line(Stream* stream, OpalString* str_result) {
    return stream_read_line_bounded(stream, str_result, SIZE_MAX, nullptr);
}

bool stream_read_line_bounded(Stream* stream, OpalString* str_result, size_t max_length, size_t* line_length) {
    opal_check(stream);
    opal_check(str_result);
    opal_string_set_str(str_result, "");
    size_t length = 0; // bytes of the line, carriage returns and line feed left out
    bool ended = false;
    uint8_t buffer[kStreamScanChunk];
    while (!ended) {
        const size_t got = stream_read(stream, buffer, sizeof(buffer));
        for (size_t i = 0; i < got; i++) {
            if (buffer[i] == '\n') {
                // Leave the position just after the line feed.
                if (stream_seek(stream, int32_t(i + 1) - int32_t(got), StreamOffsetFromCurrent)) {
                    opal_string_push_back(str_result, '\n');
                }
                ended = true;
                break;
            }
            if (buffer[i] == '\r') continue;
            if (length < max_length) opal_string_push_back(str_result, char(buffer[i]));
            length++;
        }
        if (got < sizeof(buffer)) break;
    }
    if (line_length) *line_length = length;
    return !opal_string_empty(str_result);
}

bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction) {
    const size_t position = stream_tell(stream);
    bool found = false;
    if (direction == StreamDirectionForward) {
        found = stream_seek_to_char_forward(stream, c);
    } else if (direction == StreamDirectionBackward) {
        found = stream_seek_to_char_backward(stream, c);
    }
    if (!found) stream_seek(stream, int32_t(position), StreamOffsetFromStart);
    return found;
}

size_t stream_copy(Stream* stream_from, Stream* stream_to, size_t size) {
    opal_check(stream_from);
    opal_check(stream_to);
    uint8_t* buffer = static_cast<uint8_t*>(malloc(kStreamCopyChunk));
    size_t copied = 0;
    while (copied < size) {
        const size_t chunk = size - copied < kStreamCopyChunk ? size - copied : kStreamCopyChunk;
        if (stream_read(stream_from, buffer, chunk) != chunk) break;
        if (stream_write(stream_to, buffer, chunk) != chunk) break;
        copied += chunk;
    }
    free(buffer);
    return copied;
}
