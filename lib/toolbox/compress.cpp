// Compressed stream decoders. Each type has one operation table; the
// decoder owns its compressed-input buffer and, for heatshrink, the
// heatshrink decoder instance, for gzip the zlib inflate state.

#include "lib/toolbox/compress.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "heatshrink_decoder.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"

namespace {

// Decodes heatshrink and gzip streams that arrive piece by piece through a read callback.
// compress_stream_decoder_alloc picks an operation table once, and the public calls check their
// arguments and go through it. A read asks the callback for compressed bytes while its output is
// incomplete, and input left over stays in decode_buffer for the next read. Seeking goes forward
// only, by decoding and discarding. Going back takes a reset, and the caller has to rewind the
// source, since a reset touches only the decoder.
constexpr const char* kTag = "Compress";
constexpr size_t kGzipInputBufferSize = 8192;
constexpr size_t kGzipSeekPiece = 1024;
// gzip wrapper, 32 KiB window.
constexpr int kGzipWindowBits = 31;

struct CompressStreamDecoderOps {
    void (*free)(CompressStreamDecoder* decoder);
    bool (*read)(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
    bool (*seek)(CompressStreamDecoder* decoder, size_t position);
    size_t (*tell)(CompressStreamDecoder* decoder);
    bool (*reset)(CompressStreamDecoder* decoder);
};

} // namespace

// Invariant: decode_buffer_position <= decode_buffer_size.
struct CompressStreamDecoder {
    const CompressStreamDecoderOps* ops;
    union {
        struct {
            heatshrink_decoder* decoder; // null when the parameters were out of range
            size_t stream_position;      // decompressed bytes delivered
            bool is_eof;                 // the source has reported its end
        } heatshrink;
        struct {
            z_stream stream;
            bool is_eof; // the source has reported its end
        } gzip;
    };
    size_t decode_buffer_size;
    size_t decode_buffer_position; // compressed bytes held in decode_buffer
    uint8_t* decode_buffer;
    CompressIoCallback read_cb;
    void* read_context;
};

namespace {

// Reads and throws away decompressed bytes up to position, in pieces of at
// most `piece` bytes.
bool skip_forward(CompressStreamDecoder* d, size_t position, size_t piece) {
    // The position is absolute, in decompressed bytes. Going from 100 to 2600 in pieces of 1024
    // reads 1024, 1024 and 452 bytes.
    const size_t here = d->ops->tell(d);
    opal_check(position >= here, "compress: backward seek");
    size_t left = position - here;
    if (left == 0) {
        return true;
    }
    // No larger than the distance left, and at least 1 so that a piece of 0 still makes progress.
    const size_t size = left < piece ? left : (piece > 0 ? piece : 1);
    auto* scratch = static_cast<uint8_t*>(malloc(size));
    bool ok = true;
    while (ok && left > 0) {
        const size_t n = left < size ? left : size;
        ok = d->ops->read(d, scratch, n);
        left -= n;
    }
    free(scratch);
    return ok;
}

// --- heatshrink ---

void heatshrink_free(CompressStreamDecoder* d) { heatshrink_decoder_free(d->heatshrink.decoder); }

// Moves buffered compressed input into the decoder for as long as it takes
// some.
bool heatshrink_feed(CompressStreamDecoder* d) {
    while (d->decode_buffer_position > 0) {
        size_t taken = 0;
        const HSD_sink_res res =
            heatshrink_decoder_sink(d->heatshrink.decoder, d->decode_buffer, d->decode_buffer_position, &taken);
        if (res < 0) {
            return false;
        }
        // The decoder's input is full. What it did not take stays buffered until heatshrink_read
        // has polled some output out of it.
        if (taken == 0) {
            break;
        }
        // Keeps the held bytes at the front, where the next sink and refill expect them: with 10
        // held and 6 taken, the last 4 move to offset 0.
        memmove(d->decode_buffer, d->decode_buffer + taken, d->decode_buffer_position - taken);
        d->decode_buffer_position -= taken;
    }
    return true;
}

// Polls before feeding, so output still inside the decoder from earlier input is delivered first.
// A request cut short by an error or the end of the source returns false and leaves
// stream_position as it was.
bool heatshrink_read(CompressStreamDecoder* d, uint8_t* out, size_t size) {
    if (d->heatshrink.decoder == nullptr) {
        return false;
    }
    size_t produced = 0;
    for (;;) {
        size_t n = 0;
        const HSD_poll_res res = heatshrink_decoder_poll(d->heatshrink.decoder, out + produced, size - produced, &n);
        if (res < 0) {
            return false;
        }
        produced += n;
        if (produced == size) {
            d->heatshrink.stream_position += size;
            return true;
        }
        // All three conditions are needed: after the source has ended, buffered input and the
        // decoder itself can still yield output.
        if (n == 0 && d->heatshrink.is_eof && d->decode_buffer_position == 0) {
            return false; // the source ended before the request was filled
        }
        if (d->decode_buffer_position < d->decode_buffer_size && !d->heatshrink.is_eof) {
            // New input is appended behind the bytes still held. A return of 0 marks the end, and
            // the callback is not called again until a reset.
            const int32_t got = d->read_cb(d->read_context, d->decode_buffer + d->decode_buffer_position,
                d->decode_buffer_size - d->decode_buffer_position);
            if (got < 0) {
                return false;
            }
            if (got == 0) {
                d->heatshrink.is_eof = true;
            }
            d->decode_buffer_position += static_cast<size_t>(got);
        }
        if (!heatshrink_feed(d)) {
            return false;
        }
    }
}

size_t heatshrink_tell(CompressStreamDecoder* d) { return d->heatshrink.stream_position; }

bool heatshrink_seek(CompressStreamDecoder* d, size_t position) {
    return skip_forward(d, position, d->decode_buffer_size);
}

bool heatshrink_reset(CompressStreamDecoder* d) {
    if (d->heatshrink.decoder != nullptr) {
        heatshrink_decoder_reset(d->heatshrink.decoder);
    }
    d->heatshrink.stream_position = 0;
    d->heatshrink.is_eof = false;
    d->decode_buffer_position = 0;
    return true;
}

constexpr CompressStreamDecoderOps kHeatshrinkOps = {
    heatshrink_free, heatshrink_read, heatshrink_seek, heatshrink_tell, heatshrink_reset};

// --- gzip ---

voidpf gzip_zalloc(voidpf, uInt items, uInt size) {
    // Refuses a product that would wrap: with a 32-bit size_t, 65536 items of 65536 bytes would
    // come out as 0. The test for 0 protects the division.
    if (size != 0 && items > SIZE_MAX / size) {
        return Z_NULL;
    }
    return malloc(size_t{items} * size);
}

void gzip_zfree(voidpf, voidpf address) { free(address); }

bool gzip_init(CompressStreamDecoder* d) {
    // inflateInit2 reads the allocator and input fields, so they are set beforehand. The zeroed
    // avail_in also drops old input, which gzip_reset relies on.
    memset(&d->gzip.stream, 0, sizeof(d->gzip.stream));
    d->gzip.stream.zalloc = gzip_zalloc;
    d->gzip.stream.zfree = gzip_zfree;
    d->gzip.is_eof = false;
    d->decode_buffer_position = 0;
    const int res = inflateInit2(&d->gzip.stream, kGzipWindowBits);
    if (res != Z_OK) {
        opal_log_print_format(OpalLogLevelError, kTag, "inflateInit2 returned %d", res);
        return false;
    }
    return true;
}

void gzip_free(CompressStreamDecoder* d) { inflateEnd(&d->gzip.stream); }

bool gzip_read(CompressStreamDecoder* d, uint8_t* out, size_t size) {
    z_stream* z = &d->gzip.stream;
    // zlib counts in uInt: a larger request is served in several passes.
    size_t produced = 0;
    while (produced < size) {
        const size_t want = size - produced < UINT32_MAX ? size - produced : UINT32_MAX;
        z->next_out = out + produced;
        z->avail_out = static_cast<uInt>(want);
        bool ended = false;
        while (z->avail_out > 0) {
            // Refills only when zlib has used up everything, because the callback writes from the
            // start of the buffer and would overwrite input that next_in still points at.
            if (z->avail_in == 0 && !d->gzip.is_eof) {
                const int32_t got = d->read_cb(d->read_context, d->decode_buffer, d->decode_buffer_size);
                if (got < 0) {
                    return false;
                }
                if (got == 0) {
                    d->gzip.is_eof = true;
                }
                z->next_in = d->decode_buffer;
                z->avail_in = static_cast<uInt>(got);
                d->decode_buffer_position = static_cast<size_t>(got);
            }
            const int res = inflate(z, Z_NO_FLUSH);
            // For gzip this counts the bytes not yet consumed; they lie at next_in, not at the
            // start of the buffer.
            d->decode_buffer_position = z->avail_in;
            if (res == Z_STREAM_END) {
                ended = true;
                break;
            }
            // Z_BUF_ERROR means that no progress was possible. It is final only when the source
            // has ended too; otherwise the loop goes round and fetches more input.
            if (res == Z_BUF_ERROR && z->avail_in == 0 && d->gzip.is_eof) {
                ended = true; // the source ended with no input left
                break;
            }
            if (res != Z_OK && res != Z_BUF_ERROR) {
                opal_log_print_format(
                    OpalLogLevelError, kTag, "gz_read: inflate returned %d (%s)", res, z->msg != nullptr ? z->msg : "");
                return false;
            }
        }
        produced += want - z->avail_out;
        if (ended) {
            break;
        }
    }
    // A short read is a failure: the caller asked for bytes the archive
    // promised, and the buffer's tail would be garbage.
    return produced == size;
}

size_t gzip_tell(CompressStreamDecoder* d) { return d->gzip.stream.total_out; }

bool gzip_seek(CompressStreamDecoder* d, size_t position) {
    if (!skip_forward(d, position, kGzipSeekPiece)) {
        opal_log_print_format(OpalLogLevelError, kTag, "gz_read error");
        return false;
    }
    return true;
}

bool gzip_reset(CompressStreamDecoder* d) {
    // Comes first because gzip_init clears the stream and would lose the memory held by the old
    // state.
    inflateEnd(&d->gzip.stream);
    return gzip_init(d);
}

constexpr CompressStreamDecoderOps kGzipOps = {gzip_free, gzip_read, gzip_seek, gzip_tell, gzip_reset};

// Heatshrink takes 8-bit sizes; a wider value is out of range, never cut.
heatshrink_decoder* heatshrink_instance(const CompressConfigHeatshrink* config) {
    // Without this check the casts below would turn 264 into 8, a different setting.
    if (config->window_sz2 > UINT8_MAX || config->lookahead_sz2 > UINT8_MAX) {
        return nullptr;
    }
    return heatshrink_decoder_alloc(
        config->input_buffer_sz, static_cast<uint8_t>(config->window_sz2), static_cast<uint8_t>(config->lookahead_sz2));
}

} // namespace

// The two types report a bad set-up differently: gzip returns null when zlib cannot start, while
// heatshrink returns a decoder whose reads fail when its parameters are out of range. The config
// is not read for gzip.
CompressStreamDecoder* compress_stream_decoder_alloc(
    CompressType type, const void* config, CompressIoCallback read_cb, void* read_context) {
    opal_check(type == CompressTypeHeatshrink || type == CompressTypeGzip);
    opal_check(read_cb != nullptr);
    auto* d = static_cast<CompressStreamDecoder*>(malloc(sizeof(CompressStreamDecoder)));
    memset(d, 0, sizeof(*d));
    d->read_cb = read_cb;
    d->read_context = read_context;
    if (type == CompressTypeHeatshrink) {
        opal_check(config != nullptr);
        const auto* hs = static_cast<const CompressConfigHeatshrink*>(config);
        d->ops = &kHeatshrinkOps;
        d->heatshrink.decoder = heatshrink_instance(hs);
        d->decode_buffer_size = hs->input_buffer_sz;
    } else {
        d->ops = &kGzipOps;
        d->decode_buffer_size = kGzipInputBufferSize;
        if (!gzip_init(d)) {
            free(d);
            return nullptr;
        }
    }
    d->decode_buffer = static_cast<uint8_t*>(malloc(d->decode_buffer_size > 0 ? d->decode_buffer_size : 1));
    return d;
}

void compress_stream_decoder_free(CompressStreamDecoder* decoder) {
    opal_check(decoder != nullptr);
    // The type's own state goes first, while the object that holds it still exists.
    decoder->ops->free(decoder);
    free(decoder->decode_buffer);
    free(decoder);
}

bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size) {
    opal_check(decoder != nullptr);
    opal_check(out != nullptr);
    return decoder->ops->read(decoder, out, size);
}

// A position before the current one is a crash, not a false return; false means that decoding
// failed or the data ended on the way.
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position) {
    opal_check(decoder != nullptr);
    return decoder->ops->seek(decoder, position);
}

size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder) {
    opal_check(decoder != nullptr);
    return decoder->ops->tell(decoder);
}

// Gzip can fail here because it sets zlib up again; heatshrink returns true.
bool compress_stream_decoder_reset(CompressStreamDecoder* decoder) {
    opal_check(decoder != nullptr);
    return decoder->ops->reset(decoder);
}
