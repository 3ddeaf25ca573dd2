// The Kermit sender's reception of the receiver's ACK, NAK and error
// packets: the sender starts a transfer of a small file and is fed the
// input as serial data, in pieces of the size its first byte gives.
#include "applications/system/updater/helpers/kermit.h"
#include "tests/fuzz/fuzz_device.h"

namespace {

struct FileSource {
    size_t at;
    size_t size;
};

int32_t file_read(void* context, uint8_t* buffer, size_t length) {
    auto* file = static_cast<FileSource*>(context);
    size_t n = file->size - file->at;
    if (n > length) n = length;
    for (size_t i = 0; i < n; i++) buffer[i] = static_cast<uint8_t>((file->at + i) * 7);
    file->at += n;
    return static_cast<int32_t>(n);
}

int32_t comms_send(void*, const uint8_t*, size_t length) { return static_cast<int32_t>(length); }

const kermit_io_t kIo = {file_read, comms_send};

} // namespace

void fuzz_device_setup(Storage*) {}

void fuzz_device_one(Storage*, const uint8_t* data, size_t size) {
    if (size < 2) return;
    FileSource file = {0, static_cast<size_t>(data[1]) * 40};
    kermit_t* kermit = kermit_alloc(&kIo, &file);
    const size_t piece = data[0] % 32 + 1;
    if (kermit_start(kermit, 5)) {
        for (size_t at = 2; at < size && kermit_is_active(kermit); at += piece) {
            const size_t n = size - at < piece ? size - at : piece;
            if (!kermit_feed_serial_data(kermit, data + at, n)) break;
        }
    }
    (void)kermit_get_file_transfer_state(kermit);
    kermit_free(kermit);
}
