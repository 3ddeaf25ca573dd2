// Memory regions of the device: the heap region and the (empty) memory pool.
//
// The heap region is the SRAM between the end of the image's zero-initialised
// data and the main stack at the top of SRAM. On the virtual device it is a
// static arena of BRAMBLE_HEAP_SIZE bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct {
    void* start;
    size_t size_bytes;
} OpalHalMemoryRegion;

enum : uint32_t {
    OpalHalMemoryRegionIdHeap = 0,
};

typedef enum : uint32_t {
    OpalHalMemoryHeapTrackModeNone = 0,
    OpalHalMemoryHeapTrackModeMain = 1,
    OpalHalMemoryHeapTrackModeTree = 2,
    OpalHalMemoryHeapTrackModeAll = 3,
} OpalHalMemoryHeapTrackMode;

// The heap region for index 0; any other index is a crash.
const OpalHalMemoryRegion* opal_hal_memory_get_region(uint32_t index);
// The memory pool: always empty on this device (null).
void* opal_hal_memory_alloc(size_t size);
// Always OpalHalMemoryHeapTrackModeNone on this device.
OpalHalMemoryHeapTrackMode opal_hal_memory_get_heap_track_mode(void);
