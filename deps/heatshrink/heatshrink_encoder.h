#pragma once
// Heatshrink encoder: the counterpart of the decoder, used by the package
// builder and the tests. Feed bytes with heatshrink_encoder_sink, take
// compressed output with heatshrink_encoder_poll, and once the input has ended
// call heatshrink_encoder_finish and keep polling until it answers
// HSER_FINISH_DONE. Matches are found greedily through a hash chain over the
// window; the output decodes with any decoder of the same window and
// lookahead sizes.

#include <cstddef>
#include <cstdint>

#include "heatshrink_common.h"

struct heatshrink_encoder;

enum HSE_sink_res {
    HSER_SINK_OK = 0,            // some or all bytes were taken (see input_size)
    HSER_SINK_ERROR_NULL = -1,   // null encoder, buffer or size pointer
    HSER_SINK_ERROR_MISUSE = -2, // sink after finish
};

enum HSE_poll_res {
    HSER_POLL_EMPTY = 0,         // everything possible was emitted: sink more or finish
    HSER_POLL_MORE = 1,          // the output buffer is full: poll again
    HSER_POLL_ERROR_NULL = -1,   // null encoder, buffer or size pointer
    HSER_POLL_ERROR_MISUSE = -2, // the encoder's state is corrupt
};

enum HSE_finish_res {
    HSER_FINISH_DONE = 0,        // all input is encoded and polled out
    HSER_FINISH_MORE = 1,        // output is pending: poll again
    HSER_FINISH_ERROR_NULL = -1, // null encoder
};

// Allocates an encoder; null when the sizes are outside heatshrink's limits.
heatshrink_encoder* heatshrink_encoder_alloc(uint8_t window_sz2, uint8_t lookahead_sz2);
void heatshrink_encoder_free(heatshrink_encoder* hse);
void heatshrink_encoder_reset(heatshrink_encoder* hse);

HSE_sink_res heatshrink_encoder_sink(heatshrink_encoder* hse, const uint8_t* in_buf, size_t size, size_t* input_size);
HSE_poll_res heatshrink_encoder_poll(
    heatshrink_encoder* hse, uint8_t* out_buf, size_t out_buf_size, size_t* output_size);
HSE_finish_res heatshrink_encoder_finish(heatshrink_encoder* hse);
