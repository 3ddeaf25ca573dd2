#pragma once
// Compressed byte streams: forward-only decoders of gzip (zlib inflate) and
// heatshrink data pulled from a source callback. The tar reader uses them to
// read compressed archives as plain byte streams.
//
// Rule: a decoder only moves forward. Seeking below the current position is
// a programming error and stops the system; a reset goes back to the start
// of the compressed data (the caller puts its source back there too).

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    CompressTypeHeatshrink = 0,
    CompressTypeGzip = 1,
} CompressType;

// Heatshrink parameters: window and lookahead as powers of two, and the
// size of the compressed-input buffer.
typedef struct {
    uint16_t window_sz2;
    uint16_t lookahead_sz2;
    uint16_t input_buffer_sz;
} CompressConfigHeatshrink;

// Source of compressed bytes: the number of bytes read into buffer, 0 at the
// end of the source, negative on error.
typedef int32_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

typedef struct CompressStreamDecoder CompressStreamDecoder;

// Heatshrink needs a CompressConfigHeatshrink; gzip ignores config. An
// unknown type or a null callback is fatal. Null for gzip when zlib cannot
// initialise (logged). Heatshrink parameters outside the limits (window 4 to
// 15, lookahead 3 to window - 1) or an input buffer of 0 give a decoder
// without an instance, on which every read fails.
CompressStreamDecoder* compress_stream_decoder_alloc(
    CompressType type, const void* config, CompressIoCallback read_cb, void* read_context);
void compress_stream_decoder_free(CompressStreamDecoder* decoder);

// Delivers exactly size decompressed bytes. False when the source fails or
// ends first, the compressed data is corrupt (logged for gzip), or the
// decoder has no instance; the stream is then unusable until a reset.
bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size);

// Skips forward to a decompressed position; false when a read on the way
// fails. A position below compress_stream_decoder_tell is fatal.
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position);

// Decompressed bytes delivered so far.
size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder);

// Back to the start of the compressed data; false when zlib cannot
// initialise again (logged).
bool compress_stream_decoder_reset(CompressStreamDecoder* decoder);
