#pragma once
// Heatshrink decoder: turns a heatshrink bitstream back into bytes, in
// pieces. Feed compressed bytes with heatshrink_decoder_sink, take output with
// heatshrink_decoder_poll until it answers HSDR_POLL_EMPTY, and repeat. Memory:
// the input buffer plus a window of 2^window_sz2 bytes, both taken at
// allocation.

#include <cstddef>
#include <cstdint>

#include "heatshrink_common.h"

struct heatshrink_decoder;

enum HSD_sink_res {
    HSDR_SINK_OK = 0,          // some or all bytes were taken (see input_size)
    HSDR_SINK_FULL = 1,        // the input buffer is full: poll first
    HSDR_SINK_ERROR_NULL = -1, // null decoder, buffer or size pointer
};

enum HSD_poll_res {
    HSDR_POLL_EMPTY = 0,          // all buffered input is decoded: sink more
    HSDR_POLL_MORE = 1,           // the output buffer is full: poll again
    HSDR_POLL_ERROR_NULL = -1,    // null decoder, buffer or size pointer
    HSDR_POLL_ERROR_UNKNOWN = -2, // the decoder's state is corrupt
};

enum HSD_finish_res {
    HSDR_FINISH_DONE = 0,        // nothing more will come out
    HSDR_FINISH_MORE = 1,        // output is still pending: poll again
    HSDR_FINISH_ERROR_NULL = -1, // null decoder
};

// Allocates a decoder; null when input_buffer_size is 0 or the window and
// lookahead sizes are outside heatshrink's limits (heatshrink_params_valid).
heatshrink_decoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2);
void heatshrink_decoder_free(heatshrink_decoder* hsd);

// Back to the state right after allocation (empty input, zeroed window).
void heatshrink_decoder_reset(heatshrink_decoder* hsd);

// Copies up to size bytes into the input buffer; *input_size says how many.
HSD_sink_res heatshrink_decoder_sink(heatshrink_decoder* hsd, const uint8_t* in_buf, size_t size, size_t* input_size);

// Decodes into out_buf; *output_size says how many bytes were produced.
HSD_poll_res heatshrink_decoder_poll(
    heatshrink_decoder* hsd, uint8_t* out_buf, size_t out_buf_size, size_t* output_size);

// Call once the input has ended: DONE when everything decodable has been
// polled out (trailing padding bits are ignored), MORE when poll would still
// produce output.
HSD_finish_res heatshrink_decoder_finish(heatshrink_decoder* hsd);
