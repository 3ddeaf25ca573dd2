// Shared by the gzip and heatshrink stream targets.
#include "tests/fuzz/compress_stream.h"

#include <cstring>
#include <vector>

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
    size_t at;
    size_t max_piece; // the source hands out at most this much a call
};

int32_t source_read(void* context, uint8_t* buffer, size_t size) {
    auto* source = static_cast<Source*>(context);
    size_t n = source->size - source->at;
    if (n > size) n = size;
    if (n > source->max_piece) n = source->max_piece;
    memcpy(buffer, source->data + source->at, n);
    source->at += n;
    return static_cast<int32_t>(n);
}

// Reads through the stream; every step byte is a read (low bit 0) or a
// forward seek (low bit 1) of a size it gives.
void decode(CompressStreamDecoder* decoder, const uint8_t* steps, size_t step_count) {
    std::vector<uint8_t> out(4096);
    for (size_t i = 0; i < 64; i++) {
        const uint8_t step = step_count == 0 ? 0xFE : steps[i % step_count];
        const size_t amount = (static_cast<size_t>(step >> 1) + 1) * 32;
        bool ok;
        if ((step & 1) != 0) {
            ok = compress_stream_decoder_seek(decoder, compress_stream_decoder_tell(decoder) + amount);
        } else {
            ok = compress_stream_decoder_read(decoder, out.data(), amount);
        }
        if (!ok) return;
    }
}

} // namespace

void fuzz_compress_stream(
    CompressType type, const void* config, const uint8_t* data, size_t size, const uint8_t* steps, size_t step_count) {
    Source source = {data, size, 0, step_count == 0 ? size : static_cast<size_t>(steps[0]) * 8 + 1};
    CompressStreamDecoder* decoder = compress_stream_decoder_alloc(type, config, source_read, &source);
    if (decoder == nullptr) return;
    decode(decoder, steps, step_count);
    source.at = 0;
    if (compress_stream_decoder_reset(decoder)) decode(decoder, steps, step_count);
    compress_stream_decoder_free(decoder);
}
