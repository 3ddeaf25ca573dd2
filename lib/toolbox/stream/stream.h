// Streams: positioned byte sequences behind a table of nine operations, with
// line reading, character search and copying written once over that table.
//
// A stream belongs to one thread; nothing is locked. A null stream is a
// failed check.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/opal/core/opal_string.h"

typedef struct Stream Stream;

typedef enum {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

typedef enum {
    StreamDirectionForward = 0,
    StreamDirectionBackward = 1,
} StreamDirection;

// Writes the inserted content into `stream`; false stops the insertion.
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

// Frees the stream and everything it owns.
void stream_free(Stream* stream);
// Empties the stream's content.
void stream_clean(Stream* stream);
bool stream_eof(Stream* stream);
// false when the target lies outside the stream (the position then stops at
// the nearer end).
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
// Deletes `delete_size` bytes at the position and inserts what `write_cb`
// (when given) writes; the position ends after the inserted bytes.
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context);

// Seek to 0 from the start.
bool stream_rewind(Stream* stream);

// Reads the next line into `str_result`: every byte up to and including the
// next line feed, carriage returns left out. The last line may lack its line
// feed. false (and an empty result) at the end of the stream.
bool stream_read_line(Stream* stream, OpalString* str_result);
// The same, keeping at most `max_length` bytes of the line (the line feed
// not counted) however long it is: the rest of the line is read past and
// not kept. `line_length` (may be null) receives the line's whole length,
// carriage returns and line feed left out.
bool stream_read_line_bounded(Stream* stream, OpalString* str_result, size_t max_length, size_t* line_length);

// Moves to the next (forward: after the current byte) or previous (backward:
// before the current position) occurrence of `c`. false, with the position
// unchanged, when there is none.
bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction);

// Copies up to `size` bytes from `stream_from` to `stream_to`, in 512-byte
// chunks; returns the bytes of the chunks copied whole.
size_t stream_copy(Stream* stream_from, Stream* stream_to, size_t size);
