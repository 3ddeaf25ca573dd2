// The heatshrink stream as the tar reader decodes a .tar.hs: window and
// lookahead come from the input (as from the container header, so values
// outside the limits are tried too), then four bytes that choose the reads
// and seeks, then the compressed data.
#include "tests/fuzz/compress_stream.h"
#include "tests/fuzz/fuzz_device.h"

void fuzz_device_setup(Storage*) {}

void fuzz_device_one(Storage*, const uint8_t* data, size_t size) {
    if (size < 6) return;
    // The tar reader's own input buffer size.
    const CompressConfigHeatshrink config = {data[0], data[1], 16384};
    fuzz_compress_stream(CompressTypeHeatshrink, &config, data + 6, size - 6, data + 2, 4);
}
