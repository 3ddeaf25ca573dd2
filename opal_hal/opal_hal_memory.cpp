// Memory regions: the heap region from the linker, or a static arena on the
// virtual device; no separate memory pool.

#include "opal_hal_memory.h"

#include "lib/opal/core/check.h"

#ifndef BRAMBLE_HEAP_SIZE
#define BRAMBLE_HEAP_SIZE 2097824
#endif

#if !defined(BRAMBLE_SIM)
// Placed by the linker script.
extern "C" uint8_t __heap_start__[];
extern "C" uint8_t __heap_size__[];
#endif

namespace {

#if defined(BRAMBLE_SIM)
alignas(8) uint8_t opal_hal_memory_heap_arena[BRAMBLE_HEAP_SIZE];
const OpalHalMemoryRegion opal_hal_memory_heap_region = {
    opal_hal_memory_heap_arena, sizeof(opal_hal_memory_heap_arena)};
#else
const OpalHalMemoryRegion opal_hal_memory_heap_region = {__heap_start__, reinterpret_cast<size_t>(__heap_size__)};
#endif

} // namespace

const OpalHalMemoryRegion* opal_hal_memory_get_region(uint32_t index) {
    opal_check(index == OpalHalMemoryRegionIdHeap);
    return &opal_hal_memory_heap_region;
}

void* opal_hal_memory_alloc(size_t size) {
    (void)size;
    return nullptr;
}

OpalHalMemoryHeapTrackMode opal_hal_memory_get_heap_track_mode(void) { return OpalHalMemoryHeapTrackModeNone; }
