// CRC-32 over buffers and storage files, one nibble at a time with a
// 16-entry table: small enough for the updater's flash budget and fast enough
// for the few megabytes an update checks.
#include "lib/toolbox/crc32_calc.h"

#include <stdlib.h>

#include "applications/services/storage/storage.h"
#include "lib/opal/core/check.h"

namespace {

constexpr size_t kCrc32FileChunk = 512;

// crc32_nibble_table[n] is the CRC register after shifting the four bits of n
// through the reflected polynomial 0xEDB88320.
// clang-format off
constexpr uint32_t crc32_nibble_table[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
    0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
};
// clang-format on

} // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    opal_check(buffer || size == 0);
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    crc = ~crc;
    for (size_t i = 0; i < size; i++) {
        // Low nibble first: the CRC is reflected.
        crc = crc32_nibble_table[(crc ^ bytes[i]) & 0x0F] ^ (crc >> 4);
        crc = crc32_nibble_table[(crc ^ (bytes[i] >> 4)) & 0x0F] ^ (crc >> 4);
    }
    return ~crc;
}

uint32_t crc32_calc_file(File* file, Crc32CalcProgressCb progress, void* context) {
    opal_check(file);
    opal_check(storage_file_is_open(file));
    opal_check(storage_file_seek(file, 0, true));
    const uint64_t file_size = storage_file_size(file);
    uint8_t* buffer = static_cast<uint8_t*>(malloc(kCrc32FileChunk));
    uint32_t crc = 0;
    uint64_t done = 0;
    while (done < file_size) {
        const size_t got = storage_file_read(file, buffer, kCrc32FileChunk);
        if (got == 0) break;
        done += got;
        if (progress && done % kCrc32FileChunk == 0) progress(uint8_t(done * 100 / file_size), context);
        crc = crc32_calc_buffer(crc, buffer, got);
    }
    free(buffer);
    return crc;
}
