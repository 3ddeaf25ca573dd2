// Heatshrink encoder. The input lives in one buffer of two windows: the
// first holds the history that back references may reach, the second the
// bytes still to encode. When the buffer is full it slides so that exactly
// one window of history stays in front of the next byte to encode. Matches
// are found through a hash chain over two-byte prefixes, keyed by absolute
// stream positions so that sliding the buffer leaves the chain valid.

#include "heatshrink_encoder.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned kHashBits = 12;
constexpr uint32_t kNoPosition = UINT32_MAX;
// Longest chain followed per byte: bounds the time per byte on repetitive
// input at a small cost in compression.
constexpr unsigned kMaxChain = 128;

} // namespace

// Invariants: encode_pos <= input_end <= 2 * window; base is the stream
// position of buffer[0]; the bit accumulator holds bit_count (< 57) bits.
struct heatshrink_encoder {
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
    bool finishing;
    size_t input_end;  // bytes held in buffer
    size_t encode_pos; // next byte to encode (buffer index)
    uint32_t base;
    uint64_t bits;
    uint8_t bit_count;
    uint8_t* buffer; // 2 << window_sz2 bytes
    uint32_t* head;  // newest stream position for each hash
    uint32_t* chain; // previous position with the same hash, by position mod window
};

namespace {

size_t window_size(const heatshrink_encoder* hse) { return size_t{1} << hse->window_sz2; }
size_t lookahead_size(const heatshrink_encoder* hse) { return size_t{1} << hse->lookahead_sz2; }

unsigned hash_at(const uint8_t* p) { return ((unsigned{p[0]} << 4) ^ p[1]) & ((1u << kHashBits) - 1); }

void put_bits(heatshrink_encoder* hse, uint32_t value, uint8_t count) {
    hse->bits = (hse->bits << count) | (value & ((uint64_t{1} << count) - 1));
    hse->bit_count = static_cast<uint8_t>(hse->bit_count + count);
}

// Moves whole bytes of the accumulator out; the last partial byte is padded
// with zeros once everything has been encoded.
size_t drain_bits(heatshrink_encoder* hse, uint8_t* out, size_t room, bool pad) {
    size_t n = 0;
    if (pad && hse->bit_count % 8 != 0) {
        put_bits(hse, 0, static_cast<uint8_t>(8 - hse->bit_count % 8));
    }
    while (hse->bit_count >= 8 && n < room) {
        out[n++] = static_cast<uint8_t>(hse->bits >> (hse->bit_count - 8));
        hse->bit_count = static_cast<uint8_t>(hse->bit_count - 8);
    }
    return n;
}

// A back reference costs 1 + W + L bits, a literal 9: shorter matches are
// sent as literals.
size_t min_match(const heatshrink_encoder* hse) {
    const size_t breakeven = (1u + hse->window_sz2 + hse->lookahead_sz2) / 9u + 1u;
    return breakeven < 2 ? 2 : breakeven;
}

void insert_position(heatshrink_encoder* hse, size_t index) {
    if (index + 1 >= hse->input_end) {
        return; // the two-byte prefix is not complete yet; it is inserted later
    }
    const uint32_t position = hse->base + static_cast<uint32_t>(index);
    const unsigned h = hash_at(hse->buffer + index);
    hse->chain[position & (window_size(hse) - 1)] = hse->head[h];
    hse->head[h] = position;
}

// Longest match for the bytes at encode_pos, at most `limit` long.
size_t find_match(const heatshrink_encoder* hse, size_t limit, size_t* offset) {
    const size_t pos = hse->encode_pos;
    if (limit < 2) {
        return 0;
    }
    const uint32_t here = hse->base + static_cast<uint32_t>(pos);
    const size_t window = window_size(hse);
    uint32_t candidate = hse->head[hash_at(hse->buffer + pos)];
    size_t best = 0;
    for (unsigned steps = 0; steps < kMaxChain && candidate != kNoPosition; ++steps) {
        if (candidate >= here || here - candidate > window || candidate < hse->base) {
            break;
        }
        const uint8_t* a = hse->buffer + (candidate - hse->base);
        const uint8_t* b = hse->buffer + pos;
        size_t len = 0;
        while (len < limit && a[len] == b[len]) {
            len++;
        }
        if (len > best) {
            best = len;
            *offset = here - candidate;
            if (len == limit) {
                break;
            }
        }
        candidate = hse->chain[candidate & (window - 1)];
    }
    return best;
}

void slide(heatshrink_encoder* hse) {
    const size_t window = window_size(hse);
    if (hse->encode_pos <= window) {
        return;
    }
    const size_t shift = hse->encode_pos - window;
    memmove(hse->buffer, hse->buffer + shift, hse->input_end - shift);
    hse->input_end -= shift;
    hse->encode_pos -= shift;
    hse->base += static_cast<uint32_t>(shift);
}

// Encodes one literal or back reference; false when more input is needed.
bool encode_step(heatshrink_encoder* hse) {
    const size_t ahead = hse->input_end - hse->encode_pos;
    const size_t lookahead = lookahead_size(hse);
    if (ahead == 0 || (ahead < lookahead && !hse->finishing)) {
        return false;
    }
    const size_t limit = ahead < lookahead ? ahead : lookahead;
    size_t offset = 0;
    const size_t len = find_match(hse, limit, &offset);
    size_t advance = 1;
    if (len >= min_match(hse)) {
        put_bits(hse, 0, 1);
        put_bits(hse, static_cast<uint32_t>(offset - 1), hse->window_sz2);
        put_bits(hse, static_cast<uint32_t>(len - 1), hse->lookahead_sz2);
        advance = len;
    } else {
        put_bits(hse, 0x100u | hse->buffer[hse->encode_pos], 9);
    }
    for (size_t i = 0; i < advance; ++i) {
        insert_position(hse, hse->encode_pos + i);
    }
    hse->encode_pos += advance;
    return true;
}

} // namespace

heatshrink_encoder* heatshrink_encoder_alloc(uint8_t window_sz2, uint8_t lookahead_sz2) {
    if (!heatshrink_params_valid(window_sz2, lookahead_sz2)) {
        return nullptr;
    }
    auto* hse = static_cast<heatshrink_encoder*>(malloc(sizeof(heatshrink_encoder)));
    if (hse == nullptr) {
        return nullptr;
    }
    hse->window_sz2 = window_sz2;
    hse->lookahead_sz2 = lookahead_sz2;
    hse->buffer = static_cast<uint8_t*>(malloc(window_size(hse) * 2));
    hse->head = static_cast<uint32_t*>(malloc(sizeof(uint32_t) << kHashBits));
    hse->chain = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * window_size(hse)));
    if (hse->buffer == nullptr || hse->head == nullptr || hse->chain == nullptr) {
        heatshrink_encoder_free(hse);
        return nullptr;
    }
    heatshrink_encoder_reset(hse);
    return hse;
}

void heatshrink_encoder_free(heatshrink_encoder* hse) {
    if (hse == nullptr) {
        return;
    }
    free(hse->buffer);
    free(hse->head);
    free(hse->chain);
    free(hse);
}

void heatshrink_encoder_reset(heatshrink_encoder* hse) {
    if (hse == nullptr) {
        return;
    }
    hse->finishing = false;
    hse->input_end = 0;
    hse->encode_pos = 0;
    hse->base = 0;
    hse->bits = 0;
    hse->bit_count = 0;
    for (size_t i = 0; i < (size_t{1} << kHashBits); ++i) {
        hse->head[i] = kNoPosition;
    }
    for (size_t i = 0; i < window_size(hse); ++i) {
        hse->chain[i] = kNoPosition;
    }
}

HSE_sink_res heatshrink_encoder_sink(heatshrink_encoder* hse, const uint8_t* in_buf, size_t size, size_t* input_size) {
    if (hse == nullptr || in_buf == nullptr || input_size == nullptr) {
        return HSER_SINK_ERROR_NULL;
    }
    if (hse->finishing) {
        return HSER_SINK_ERROR_MISUSE;
    }
    if (hse->input_end == window_size(hse) * 2) {
        slide(hse);
    }
    const size_t room = window_size(hse) * 2 - hse->input_end;
    const size_t n = size < room ? size : room;
    memcpy(hse->buffer + hse->input_end, in_buf, n);
    // The position before the new bytes now has its full two-byte prefix.
    const size_t old_end = hse->input_end;
    hse->input_end += n;
    if (n > 0 && old_end > 0 && old_end - 1 < hse->encode_pos) {
        insert_position(hse, old_end - 1);
    }
    *input_size = n;
    return HSER_SINK_OK;
}

HSE_poll_res heatshrink_encoder_poll(
    heatshrink_encoder* hse, uint8_t* out_buf, size_t out_buf_size, size_t* output_size) {
    if (hse == nullptr || out_buf == nullptr || output_size == nullptr) {
        return HSER_POLL_ERROR_NULL;
    }
    size_t produced = 0;
    for (;;) {
        produced += drain_bits(hse, out_buf + produced, out_buf_size - produced, false);
        if (hse->bit_count >= 8) {
            *output_size = produced;
            return HSER_POLL_MORE;
        }
        if (!encode_step(hse)) {
            break;
        }
    }
    if (hse->finishing && hse->encode_pos == hse->input_end) {
        produced += drain_bits(hse, out_buf + produced, out_buf_size - produced, true);
        if (hse->bit_count > 0) {
            *output_size = produced;
            return HSER_POLL_MORE;
        }
    }
    *output_size = produced;
    return HSER_POLL_EMPTY;
}

HSE_finish_res heatshrink_encoder_finish(heatshrink_encoder* hse) {
    if (hse == nullptr) {
        return HSER_FINISH_ERROR_NULL;
    }
    hse->finishing = true;
    if (hse->encode_pos == hse->input_end && hse->bit_count == 0) {
        return HSER_FINISH_DONE;
    }
    return HSER_FINISH_MORE;
}
