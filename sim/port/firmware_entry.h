// Host-side view of the firmware image: its reset entry and its heap.
//
// On the virtual device the firmware's `main` is compiled as
// bramble_firmware_main (see firmware_prelude.h) and its malloc family as the
// opal_heap_* functions, so host code (tests, the demo) can name both without
// clashing with its own main and allocator.
#pragma once

#include <cstddef>

extern "C" {
int bramble_firmware_main(void);
void* opal_heap_malloc(size_t size);
void opal_heap_free(void* pointer);
void* opal_heap_calloc(size_t count, size_t size);
void* opal_heap_realloc(void* pointer, size_t size);
char* opal_heap_strdup(const char* text);
[[noreturn]] void opal_abort(void);
void bramble_kernel_assert_failed(void);
}
