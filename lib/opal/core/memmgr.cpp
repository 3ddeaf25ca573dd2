// The heap: first fit over the HAL's heap region with an address-ordered,
// merging free list; standard allocation entry points; per-thread accounting.
//
// Rule: every walk or change of the free list happens with the scheduler
// suspended, and never in an exception handler.
//
// Block headers are 8 bytes on every build: a 32-bit link and a 32-bit size.
// A link is the block's distance from `heap_base` (the heap start minus one
// header), so no block has link 0 and 0 stays "none"; the same headers
// therefore work where pointers are wider than 32 bits.

#include "memmgr.h"

#include <string.h>

#include <FreeRTOS.h>
#include <task.h>

#include "check.h"
#include "kernel.h"
#include "opal_hal/opal_hal_memory.h"

// --- AddressSanitizer -----------------------------------------------------------
//
// In a sanitizer build the heap tells AddressSanitizer which of its bytes a
// program may touch: only the bytes of live allocations. Free blocks, every
// block header and the slack after each allocation's requested size stay
// poisoned, so an overflow into the next block (its header is the red zone
// after every allocation) or a use after free is reported where it happens.
// The allocator's own walks over headers are not instrumented. Block sizes
// and heap figures are the same as without the sanitizer. On the chip (no
// sanitizer) all of this compiles away.

#if defined(__SANITIZE_ADDRESS__)
#define MEMMGR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMMGR_ASAN 1
#endif
#endif

#if defined(MEMMGR_ASAN)
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#define MEMMGR_NO_ASAN __attribute__((no_sanitize("address")))
#define MEMMGR_POISON(addr, size) __asan_poison_memory_region((addr), (size))
#define MEMMGR_UNPOISON(addr, size) __asan_unpoison_memory_region((addr), (size))
#else
#define MEMMGR_NO_ASAN
#define MEMMGR_POISON(addr, size) ((void)(addr), (void)(size))
#define MEMMGR_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

// --- constants ---------------------------------------------------------------

namespace {

constexpr size_t kAlignment = 8;
constexpr size_t kAlignmentMask = kAlignment - 1;
// A split leaves a free block only when it is larger than this.
constexpr size_t kMinimumBlockSize = 16;
constexpr uint32_t xBlockAllocatedBit = 0x80000000u;

// --- types -------------------------------------------------------------------

struct BlockLink_t {
    uint32_t pxNextFreeBlock; // link of the next free block; 0 in an allocated block
    uint32_t xBlockSize;      // whole block incl. header; bit 31 set while allocated
};
static_assert(sizeof(BlockLink_t) == 8, "block headers are 8 bytes");
constexpr size_t kHeaderSize = sizeof(BlockLink_t);

// Invariants once initialised: the free list runs from xStart through blocks
// in increasing address order to pxEnd; no two free blocks touch;
// xFreeBytesRemaining is the sum of their sizes.
BlockLink_t xStart;
BlockLink_t* pxEnd = nullptr;
uint8_t* heap_base = nullptr; // aligned start minus one header
uint8_t* heap_start = nullptr;
size_t heap_size = 0; // aligned size of the region
size_t xFreeBytesRemaining = 0;
size_t xMinimumEverFreeBytesRemaining = 0;
const OpalHalMemoryRegion* heap_region = nullptr;

// --- per-thread accounting ----------------------------------------------------

// One traced allocation: user pointer and the size recorded at allocation.
struct AllocEntry {
    uintptr_t pointer;
    uint32_t size;
};

// Allocation dictionary of one thread (a growable array in the heap).
struct AllocDict {
    AllocEntry* entries;
    size_t count;
    size_t capacity;
};

// Thread dictionary: a singly linked list, one node per traced thread.
struct ThreadDictNode {
    ThreadDictNode* next;
    OpalThreadId thread_id;
    AllocDict dict;
};

ThreadDictNode* memmgr_heap_thread_dict = nullptr;
volatile uint32_t memmgr_heap_thread_trace_depth = 0;

// --- internal helpers ----------------------------------------------------------

uint32_t block_link(const BlockLink_t* block) {
    return block == nullptr ? 0 : static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(block) - heap_base);
}

BlockLink_t* block_at(uint32_t link) { return link == 0 ? nullptr : reinterpret_cast<BlockLink_t*>(heap_base + link); }

MEMMGR_NO_ASAN void heap_init() {
    heap_region = opal_hal_memory_get_region(OpalHalMemoryRegionIdHeap);
    opal_check(heap_region != nullptr && heap_region->start != nullptr);

    uintptr_t address = reinterpret_cast<uintptr_t>(heap_region->start);
    size_t total = heap_region->size_bytes;
    if ((address & kAlignmentMask) != 0) {
        const size_t lost = kAlignment - (address & kAlignmentMask);
        address += lost;
        total -= lost;
    }
    // Nothing of the region is anyone's yet.
    MEMMGR_POISON(heap_region->start, heap_region->size_bytes);
    heap_start = reinterpret_cast<uint8_t*>(address);
    heap_base = heap_start - kHeaderSize;
    heap_size = total;

    xStart.xBlockSize = 0;
    uintptr_t end = (address + total - kHeaderSize) & ~uintptr_t(kAlignmentMask);
    pxEnd = reinterpret_cast<BlockLink_t*>(end);
    pxEnd->xBlockSize = 0;
    pxEnd->pxNextFreeBlock = 0;

    auto* first = reinterpret_cast<BlockLink_t*>(heap_start);
    first->xBlockSize = static_cast<uint32_t>(end - address);
    first->pxNextFreeBlock = block_link(pxEnd);
    xStart.pxNextFreeBlock = block_link(first);

    xFreeBytesRemaining = first->xBlockSize;
    xMinimumEverFreeBytesRemaining = first->xBlockSize;
}

// Links `insert` into the free list, merging it with the free blocks that
// touch it on either side.
MEMMGR_NO_ASAN void insert_block_into_free_list(BlockLink_t* insert) {
    BlockLink_t* iterator = &xStart;
    while (block_at(iterator->pxNextFreeBlock) < insert) {
        iterator = block_at(iterator->pxNextFreeBlock);
    }

    if (iterator != &xStart &&
        reinterpret_cast<uint8_t*>(iterator) + iterator->xBlockSize == reinterpret_cast<uint8_t*>(insert)) {
        iterator->xBlockSize += insert->xBlockSize;
        insert = iterator;
    }

    BlockLink_t* next = block_at(iterator->pxNextFreeBlock);
    if (reinterpret_cast<uint8_t*>(insert) + insert->xBlockSize == reinterpret_cast<uint8_t*>(next) && next != pxEnd) {
        insert->xBlockSize += next->xBlockSize;
        insert->pxNextFreeBlock = next->pxNextFreeBlock;
    } else {
        insert->pxNextFreeBlock = block_link(next);
    }

    if (iterator != insert) {
        iterator->pxNextFreeBlock = block_link(insert);
    }
}

ThreadDictNode* thread_dict_find(OpalThreadId thread_id) {
    for (ThreadDictNode* node = memmgr_heap_thread_dict; node != nullptr; node = node->next) {
        if (node->thread_id == thread_id) return node;
    }
    return nullptr;
}

void* heap_malloc(size_t size);
void heap_free(void* pointer);

void alloc_dict_record(AllocDict* dict, uintptr_t pointer, uint32_t size) {
    if (dict->count == dict->capacity) {
        const size_t capacity = dict->capacity == 0 ? 16 : dict->capacity * 2;
        auto* entries = static_cast<AllocEntry*>(heap_malloc(capacity * sizeof(AllocEntry)));
        if (dict->count != 0) memcpy(entries, dict->entries, dict->count * sizeof(AllocEntry));
        heap_free(dict->entries);
        dict->entries = entries;
        dict->capacity = capacity;
    }
    dict->entries[dict->count++] = AllocEntry{pointer, size};
}

void alloc_dict_remove(AllocDict* dict, uintptr_t pointer) {
    for (size_t i = 0; i < dict->count; i++) {
        if (dict->entries[i].pointer == pointer) {
            dict->entries[i] = dict->entries[--dict->count];
            return;
        }
    }
}

void trace_on_alloc(void* pointer, size_t size) {
    if (xTaskGetCurrentTaskHandle() == nullptr || memmgr_heap_thread_trace_depth != 0) return;
    memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth + 1;
    ThreadDictNode* node = thread_dict_find(xTaskGetCurrentTaskHandle());
    if (node != nullptr) {
        alloc_dict_record(&node->dict, reinterpret_cast<uintptr_t>(pointer), static_cast<uint32_t>(size));
    }
    memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth - 1;
}

void trace_on_free(void* pointer) {
    if (xTaskGetCurrentTaskHandle() == nullptr || memmgr_heap_thread_trace_depth != 0) return;
    memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth + 1;
    ThreadDictNode* node = thread_dict_find(xTaskGetCurrentTaskHandle());
    if (node != nullptr) alloc_dict_remove(&node->dict, reinterpret_cast<uintptr_t>(pointer));
    memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth - 1;
}

// Takes a block of at least `wanted` bytes (header included) off the free
// list, or returns null.
MEMMGR_NO_ASAN BlockLink_t* take_first_fit(size_t wanted) {
    BlockLink_t* previous = &xStart;
    BlockLink_t* block = block_at(xStart.pxNextFreeBlock);
    while (block != pxEnd && block->xBlockSize < wanted) {
        previous = block;
        block = block_at(block->pxNextFreeBlock);
    }
    if (block == pxEnd || block == nullptr) return nullptr;

    previous->pxNextFreeBlock = block->pxNextFreeBlock;
    if (block->xBlockSize - wanted > kMinimumBlockSize) {
        auto* rest = reinterpret_cast<BlockLink_t*>(reinterpret_cast<uint8_t*>(block) + wanted);
        if ((reinterpret_cast<uintptr_t>(rest) & kAlignmentMask) != 0) opal_crash("FreeRTOS Assert");
        rest->xBlockSize = static_cast<uint32_t>(block->xBlockSize - wanted);
        block->xBlockSize = static_cast<uint32_t>(wanted);
        insert_block_into_free_list(rest);
    }
    return block;
}

// Takes a block of `wanted` bytes and marks it allocated; returns its size
// and sets `*result` to its user bytes (null when nothing fits).
MEMMGR_NO_ASAN size_t take_allocated_block(size_t wanted, void** result) {
    BlockLink_t* block = take_first_fit(wanted);
    if (block == nullptr) {
        *result = nullptr;
        return 0;
    }
    const size_t taken = block->xBlockSize;
    block->xBlockSize |= xBlockAllocatedBit;
    block->pxNextFreeBlock = 0;
    *result = reinterpret_cast<uint8_t*>(block) + kHeaderSize;
    return taken;
}

void* heap_malloc(size_t size) {
    if (opal_kernel_is_exception()) opal_crash("memmgt in ISR");

    void* result = nullptr;
    vTaskSuspendAll();
    {
        if (pxEnd == nullptr) heap_init();
        if ((size & xBlockAllocatedBit) == 0 && size != 0 && size <= SIZE_MAX - kHeaderSize - kAlignment) {
            size_t wanted = size + kHeaderSize;
            if ((wanted & kAlignmentMask) != 0) wanted += kAlignment - (wanted & kAlignmentMask);
            if (wanted <= xFreeBytesRemaining) {
                const size_t taken = take_allocated_block(wanted, &result);
                if (result != nullptr) {
                    xFreeBytesRemaining -= taken;
                    if (xFreeBytesRemaining < xMinimumEverFreeBytesRemaining) {
                        xMinimumEverFreeBytesRemaining = xFreeBytesRemaining;
                    }
                    MEMMGR_UNPOISON(result, size);
                    trace_on_alloc(result, wanted);
                }
            }
        }
    }
    (void)xTaskResumeAll();

    if ((reinterpret_cast<uintptr_t>(result) & kAlignmentMask) != 0) opal_crash("FreeRTOS Assert");
    if (result == nullptr) opal_crash(size == 0 ? "malloc(0)" : "out of memory");
    memset(result, 0, size);
    return result;
}

// The header of an allocated block, or a crash for anything else.
MEMMGR_NO_ASAN BlockLink_t* allocated_block_of(void* pointer) {
    auto* bytes = static_cast<uint8_t*>(pointer);
    // A pointer that is not ours has no header to read: refuse it before
    // touching the memory in front of it.
    if (pxEnd == nullptr || bytes < heap_start + kHeaderSize || bytes >= heap_start + heap_size) {
        opal_assert(false);
    }
    auto* block = reinterpret_cast<BlockLink_t*>(bytes - kHeaderSize);
    if ((block->xBlockSize & xBlockAllocatedBit) == 0 || block->pxNextFreeBlock != 0) {
        opal_crash("FreeRTOS Assert");
    }
    return block;
}

// Marks the allocated block of `pointer` free; returns its whole size.
MEMMGR_NO_ASAN size_t release_block(void* pointer) {
    BlockLink_t* block = allocated_block_of(pointer);
    block->xBlockSize &= ~xBlockAllocatedBit;
    return block->xBlockSize;
}

void heap_free(void* pointer) {
    if (opal_kernel_is_exception()) opal_crash("memmgt in ISR");
    if (pointer == nullptr) return;

    const size_t block_size = release_block(pointer);

    vTaskSuspendAll();
    {
        opal_assert(block_size >= kHeaderSize);
        opal_assert(block_size - kHeaderSize < heap_size);
        xFreeBytesRemaining += block_size;
        trace_on_free(pointer);
        MEMMGR_UNPOISON(pointer, block_size - kHeaderSize);
        memset(pointer, 0, block_size - kHeaderSize);
        MEMMGR_POISON(pointer, block_size - kHeaderSize);
        insert_block_into_free_list(reinterpret_cast<BlockLink_t*>(static_cast<uint8_t*>(pointer) - kHeaderSize));
    }
    (void)xTaskResumeAll();
}

MEMMGR_NO_ASAN size_t block_user_size(void* pointer) {
    return (allocated_block_of(pointer)->xBlockSize & ~xBlockAllocatedBit) - kHeaderSize;
}

} // namespace

// --- public functions ----------------------------------------------------------

extern "C" void* malloc(size_t size) { return heap_malloc(size); }

extern "C" void free(void* pointer) { heap_free(pointer); }

extern "C" void* calloc(size_t count, size_t size) {
    const uint64_t total = static_cast<uint64_t>(count) * static_cast<uint64_t>(size);
    if ((count != 0 && total / count != size) || total > UINT32_MAX) opal_crash("out of memory");
    return heap_malloc(static_cast<size_t>(total));
}

extern "C" void* realloc(void* pointer, size_t size) {
    if (size == 0) {
        heap_free(pointer);
        return nullptr;
    }
    const size_t old_size = pointer == nullptr ? 0 : block_user_size(pointer);
    void* result = heap_malloc(size);
    if (pointer != nullptr) {
        // The old block's slack goes with it (it is zero and freed next).
        MEMMGR_UNPOISON(pointer, old_size);
        memcpy(result, pointer, old_size < size ? old_size : size);
        heap_free(pointer);
    }
    return result;
}

extern "C" char* strdup(const char* text) {
    opal_check(text != nullptr);
    const size_t size = strlen(text) + 1;
    auto* copy = static_cast<char*>(heap_malloc(size));
    memcpy(copy, text, size);
    return copy;
}

extern "C" void* pvPortMalloc(size_t size) { return heap_malloc(size); }
extern "C" void vPortFree(void* pointer) { heap_free(pointer); }

#if !defined(BRAMBLE_SIM)
// The C library's reentrant entry points come here too.
struct _reent;
extern "C" void* _malloc_r(struct _reent*, size_t size) { return heap_malloc(size); }
extern "C" void _free_r(struct _reent*, void* pointer) { heap_free(pointer); }
extern "C" void* _calloc_r(struct _reent*, size_t count, size_t size) { return calloc(count, size); }
extern "C" void* _realloc_r(struct _reent*, void* pointer, size_t size) { return realloc(pointer, size); }
#endif

void* memmgr_alloc_from_pool(size_t size) {
    void* pointer = opal_hal_memory_alloc(size);
    if (pointer == nullptr) pointer = heap_malloc(size);
    return pointer;
}

extern "C" size_t xPortGetTotalHeapSize(void) {
    opal_assert(heap_region != nullptr);
    return heap_region->size_bytes;
}

extern "C" size_t xPortGetFreeHeapSize(void) { return xFreeBytesRemaining; }

extern "C" size_t xPortGetMinimumEverFreeHeapSize(void) { return xMinimumEverFreeBytesRemaining; }

bool memmgr_heap_is_initialized(void) { return heap_region != nullptr; }

void memmgr_heap_enable_thread_trace(OpalThreadId thread_id) {
    vTaskSuspendAll();
    {
        opal_check(thread_dict_find(thread_id) == nullptr);
        memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth + 1;
        auto* node = static_cast<ThreadDictNode*>(heap_malloc(sizeof(ThreadDictNode)));
        memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth - 1;
        node->thread_id = thread_id;
        node->next = memmgr_heap_thread_dict;
        memmgr_heap_thread_dict = node;
    }
    (void)xTaskResumeAll();
}

void memmgr_heap_disable_thread_trace(OpalThreadId thread_id) {
    vTaskSuspendAll();
    {
        ThreadDictNode** link = &memmgr_heap_thread_dict;
        while (*link != nullptr && (*link)->thread_id != thread_id) link = &(*link)->next;
        opal_check(*link != nullptr);
        ThreadDictNode* node = *link;
        *link = node->next;
        memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth + 1;
        heap_free(node->dict.entries);
        heap_free(node);
        memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth - 1;
    }
    (void)xTaskResumeAll();
}

MEMMGR_NO_ASAN size_t memmgr_heap_get_thread_memory(OpalThreadId thread_id) {
    size_t total = SIZE_MAX;
    vTaskSuspendAll();
    {
        ThreadDictNode* node = thread_dict_find(thread_id);
        if (node != nullptr) {
            total = 0;
            for (size_t i = 0; i < node->dict.count; i++) {
                const AllocEntry& entry = node->dict.entries[i];
                if (entry.pointer == 0) continue;
                // A block another thread freed meanwhile is no longer ours.
                const auto* block = reinterpret_cast<const BlockLink_t*>(entry.pointer - kHeaderSize);
                if ((block->xBlockSize & xBlockAllocatedBit) != 0 && block->pxNextFreeBlock == 0) {
                    total += entry.size;
                }
            }
        }
    }
    (void)xTaskResumeAll();
    return total;
}
