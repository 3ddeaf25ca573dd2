// Heatshrink decoder. Bits are gathered into the field in progress as they
// arrive, so a stream may be cut into pieces anywhere and even a one-byte
// input buffer decodes every stream.

#include "heatshrink_decoder.h"

#include <cstdlib>
#include <cstring>

namespace {

enum class Step : uint8_t {
    Tag,          // next: the 1-bit tag
    Literal,      // next: 8 bits of a literal
    Index,        // next: window_sz2 bits of a back-reference index
    Count,        // next: lookahead_sz2 bits of a back-reference count
    YieldBackref, // copying a back reference out
};

} // namespace

// Invariants: input_index <= input_size <= input_buffer_size; bit_index is
// the number of bits of input[input_index] already taken (0..7);
// field_bits < bits of the current step's field.
struct heatshrink_decoder {
    uint16_t input_buffer_size;
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
    Step step;
    uint8_t bit_index;
    uint8_t field_bits;     // bits of the field in progress gathered so far
    uint16_t field_value;   // those bits, MSB first
    size_t input_size;      // bytes held in input
    size_t input_index;     // byte under the read cursor
    uint16_t backref_index; // offset - 1 of the back reference in progress
    uint16_t backref_count; // bytes of it still to copy
    uint16_t head;          // next write position in the window
    uint8_t* input;
    uint8_t* window;
};

namespace {

size_t bits_available(const heatshrink_decoder* hsd) {
    return (hsd->input_size - hsd->input_index) * 8 - hsd->bit_index;
}

// Adds up to count bits (MSB first) to the field in progress.
void take_bits(heatshrink_decoder* hsd, uint8_t count) {
    uint16_t value = hsd->field_value;
    while (count > 0 && hsd->input_index < hsd->input_size) {
        const uint8_t byte = hsd->input[hsd->input_index];
        const uint8_t left = static_cast<uint8_t>(8 - hsd->bit_index);
        const uint8_t n = count < left ? count : left;
        const uint8_t bits = static_cast<uint8_t>((byte >> (left - n)) & ((1u << n) - 1));
        value = static_cast<uint16_t>((value << n) | bits);
        count = static_cast<uint8_t>(count - n);
        hsd->field_bits = static_cast<uint8_t>(hsd->field_bits + n);
        hsd->bit_index = static_cast<uint8_t>(hsd->bit_index + n);
        if (hsd->bit_index == 8) {
            hsd->bit_index = 0;
            hsd->input_index++;
        }
    }
    hsd->field_value = value;
}

uint8_t bits_needed(const heatshrink_decoder* hsd) {
    switch (hsd->step) {
    case Step::Tag: return 1;
    case Step::Literal: return 8;
    case Step::Index: return hsd->window_sz2;
    case Step::Count: return hsd->lookahead_sz2;
    case Step::YieldBackref: return 0;
    }
    return 0;
}

void window_put(heatshrink_decoder* hsd, uint8_t byte) {
    hsd->window[hsd->head] = byte;
    hsd->head = static_cast<uint16_t>((hsd->head + 1) & ((1u << hsd->window_sz2) - 1));
}

} // namespace

heatshrink_decoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2) {
    if (input_buffer_size == 0 || !heatshrink_params_valid(window_sz2, lookahead_sz2)) {
        return nullptr;
    }
    auto* hsd = static_cast<heatshrink_decoder*>(malloc(sizeof(heatshrink_decoder)));
    if (hsd == nullptr) {
        return nullptr;
    }
    hsd->input = static_cast<uint8_t*>(malloc(input_buffer_size));
    hsd->window = static_cast<uint8_t*>(malloc(size_t{1} << window_sz2));
    if (hsd->input == nullptr || hsd->window == nullptr) {
        free(hsd->input);
        free(hsd->window);
        free(hsd);
        return nullptr;
    }
    hsd->input_buffer_size = input_buffer_size;
    hsd->window_sz2 = window_sz2;
    hsd->lookahead_sz2 = lookahead_sz2;
    heatshrink_decoder_reset(hsd);
    return hsd;
}

void heatshrink_decoder_free(heatshrink_decoder* hsd) {
    if (hsd == nullptr) {
        return;
    }
    free(hsd->input);
    free(hsd->window);
    free(hsd);
}

void heatshrink_decoder_reset(heatshrink_decoder* hsd) {
    if (hsd == nullptr) {
        return;
    }
    hsd->step = Step::Tag;
    hsd->bit_index = 0;
    hsd->field_bits = 0;
    hsd->field_value = 0;
    hsd->input_size = 0;
    hsd->input_index = 0;
    hsd->backref_index = 0;
    hsd->backref_count = 0;
    hsd->head = 0;
    memset(hsd->window, 0, size_t{1} << hsd->window_sz2);
}

HSD_sink_res heatshrink_decoder_sink(heatshrink_decoder* hsd, const uint8_t* in_buf, size_t size, size_t* input_size) {
    if (hsd == nullptr || in_buf == nullptr || input_size == nullptr) {
        return HSDR_SINK_ERROR_NULL;
    }
    // Move the unread tail to the front so the whole buffer is usable.
    if (hsd->input_index > 0) {
        const size_t rest = hsd->input_size - hsd->input_index;
        memmove(hsd->input, hsd->input + hsd->input_index, rest);
        hsd->input_size = rest;
        hsd->input_index = 0;
    }
    const size_t room = hsd->input_buffer_size - hsd->input_size;
    if (room == 0) {
        *input_size = 0;
        return HSDR_SINK_FULL;
    }
    const size_t n = size < room ? size : room;
    memcpy(hsd->input + hsd->input_size, in_buf, n);
    hsd->input_size += n;
    *input_size = n;
    return HSDR_SINK_OK;
}

HSD_poll_res heatshrink_decoder_poll(
    heatshrink_decoder* hsd, uint8_t* out_buf, size_t out_buf_size, size_t* output_size) {
    if (hsd == nullptr || out_buf == nullptr || output_size == nullptr) {
        return HSDR_POLL_ERROR_NULL;
    }
    size_t produced = 0;
    const uint16_t window_mask = static_cast<uint16_t>((1u << hsd->window_sz2) - 1);
    for (;;) {
        if (hsd->step == Step::YieldBackref) {
            while (hsd->backref_count > 0 && produced < out_buf_size) {
                const uint16_t from = static_cast<uint16_t>((hsd->head - hsd->backref_index - 1) & window_mask);
                const uint8_t byte = hsd->window[from];
                window_put(hsd, byte);
                out_buf[produced++] = byte;
                hsd->backref_count--;
            }
            if (hsd->backref_count > 0) {
                *output_size = produced;
                return HSDR_POLL_MORE;
            }
            hsd->step = Step::Tag;
            continue;
        }
        if (produced == out_buf_size) {
            *output_size = produced;
            return HSDR_POLL_MORE;
        }
        const uint8_t need = bits_needed(hsd);
        take_bits(hsd, static_cast<uint8_t>(need - hsd->field_bits));
        if (hsd->field_bits < need) {
            hsd->input_index = 0;
            hsd->input_size = 0;
            *output_size = produced;
            return HSDR_POLL_EMPTY;
        }
        const uint16_t value = hsd->field_value;
        hsd->field_bits = 0;
        hsd->field_value = 0;
        switch (hsd->step) {
        case Step::Tag: hsd->step = value != 0 ? Step::Literal : Step::Index; break;
        case Step::Literal:
            window_put(hsd, static_cast<uint8_t>(value));
            out_buf[produced++] = static_cast<uint8_t>(value);
            hsd->step = Step::Tag;
            break;
        case Step::Index:
            hsd->backref_index = value;
            hsd->step = Step::Count;
            break;
        case Step::Count:
            hsd->backref_count = static_cast<uint16_t>(value + 1);
            hsd->step = Step::YieldBackref;
            break;
        default: *output_size = produced; return HSDR_POLL_ERROR_UNKNOWN;
        }
    }
}

HSD_finish_res heatshrink_decoder_finish(heatshrink_decoder* hsd) {
    if (hsd == nullptr) {
        return HSDR_FINISH_ERROR_NULL;
    }
    if (hsd->step == Step::YieldBackref || bits_available(hsd) + hsd->field_bits >= bits_needed(hsd)) {
        return HSDR_FINISH_MORE;
    }
    return HSDR_FINISH_DONE;
}
