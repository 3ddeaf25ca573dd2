// Prelude of every firmware translation unit on the virtual device.
//
// The build force-includes this file (no firmware file includes it). It
// routes the firmware's heap calls to the firmware heap (lib/opal/core/
// memmgr.cpp), whose definitions of malloc & co. become the opal_heap_*
// symbols here, while the host's own allocator keeps serving the C library,
// libstdc++ and the test framework. It also renames the firmware's `main`,
// which the virtual device calls as its reset entry, and its `abort`, which
// ends in the crash report instead of ending the host process.
#pragma once

// The C library's declarations first, so the renames below touch only
// firmware code.
#include <stdlib.h>
#include <string.h>
#ifdef __cplusplus
#include <cstdlib>
#include <cstring>
#endif

#ifdef __cplusplus
extern "C" {
#endif
void* opal_heap_malloc(size_t size);
void opal_heap_free(void* pointer);
void* opal_heap_calloc(size_t count, size_t size);
void* opal_heap_realloc(void* pointer, size_t size);
char* opal_heap_strdup(const char* text);
int bramble_firmware_main(void);
#ifdef __cplusplus
[[noreturn]] void opal_abort(void);
#else
__attribute__((noreturn)) void opal_abort(void);
#endif
#ifdef __cplusplus
}
#endif

#undef malloc
#undef free
#undef calloc
#undef realloc
#undef strdup
#undef abort
#define malloc opal_heap_malloc
#define free opal_heap_free
#define calloc opal_heap_calloc
#define realloc opal_heap_realloc
#define strdup opal_heap_strdup
#define abort opal_abort
#define main bramble_firmware_main
