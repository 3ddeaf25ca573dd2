// The heap: one first-fit allocator over the HAL's heap region, with an
// address-ordered free list that merges neighbours on release.
//
// Every block is zero-filled when handed out and when taken back. Allocation
// never returns null: exhaustion is a crash ("out of memory"), as is any use
// from an interrupt handler ("memmgt in ISR"). The scheduler is suspended
// around every heap operation; that is the heap's only lock.
//
// malloc, free, calloc, realloc and strdup of the firmware are this heap.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "thread.h"

// Pool memory for things never freed (service threads, kernel task memory):
// the HAL's pool first, the heap otherwise.
void* memmgr_alloc_from_pool(size_t size);

// Heap figures. The total before the heap's first use is a crash.
extern "C" size_t xPortGetTotalHeapSize(void);
extern "C" size_t xPortGetFreeHeapSize(void);
extern "C" size_t xPortGetMinimumEverFreeHeapSize(void);

// True once the first allocation has set the heap up.
bool memmgr_heap_is_initialized(void);

// Per-thread accounting (the thread body calls these around its entry).
// Enable of a traced thread and disable of an untraced one are crashes.
void memmgr_heap_enable_thread_trace(OpalThreadId thread_id);
void memmgr_heap_disable_thread_trace(OpalThreadId thread_id);
// Bytes the thread still holds, or SIZE_MAX when the thread is not traced.
size_t memmgr_heap_get_thread_memory(OpalThreadId thread_id);
