// The gzip stream as the tar reader decodes a .tar.gz: the input is the
// compressed data after four bytes that choose the reads and seeks.
#include "tests/fuzz/compress_stream.h"
#include "tests/fuzz/fuzz_device.h"

void fuzz_device_setup(Storage*) {}

void fuzz_device_one(Storage*, const uint8_t* data, size_t size) {
    const size_t steps = size < 4 ? size : 4;
    fuzz_compress_stream(CompressTypeGzip, nullptr, data + steps, size - steps, data, steps);
}
