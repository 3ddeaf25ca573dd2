// Shared by the gzip and heatshrink stream targets: the decoder reads the
// input as its compressed source, in pieces and with forward seeks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/toolbox/compress.h"

// Decodes `data` with a decoder of `type` (`config` for heatshrink), reading
// in pieces of the sizes `steps` gives, then resets and decodes again.
void fuzz_compress_stream(
    CompressType type, const void* config, const uint8_t* data, size_t size, const uint8_t* steps, size_t step_count);
