// CRC-32 of buffers and files: the IEEE 802.3 CRC (reflected polynomial
// 0xEDB88320, initial value all ones, final inversion), four bits at a time.
//
// `crc32_calc_buffer` chains: feed a buffer in pieces, passing each result as
// the next running value (start from 0), and the result equals one pass.
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct File;

// Called by crc32_calc_file with the share of the file folded so far.
typedef void (*Crc32CalcProgressCb)(uint8_t progress, void* context);

// Folds `size` bytes into the running CRC `crc` and returns the new CRC.
// An empty buffer returns `crc` unchanged. `buffer` may be null only when
// `size` is 0 (otherwise a failed check).
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

// CRC of a whole open file, read from its start in 512-byte chunks through the
// storage service. `progress`, when given, gets bytes done x 100 / size after
// every chunk that ends on a 512-byte boundary.
// A null or closed file, or a failed seek to the start, is a failed check.
// A read error ends the sum early: the result covers the bytes read.
uint32_t crc32_calc_file(File* file, Crc32CalcProgressCb progress, void* context);
