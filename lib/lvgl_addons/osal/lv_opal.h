// The graphics library's OS interface on the runtime: thread, mutex and
// thread-sync records. The graphics library's headers include this file for
// the record layouts, so it declares the runtime types it points to instead of
// including the runtime's headers.
#pragma once

#include <stdbool.h>
#include <stddef.h>

struct OpalThread;
struct OpalMutex;

// One graphics-library thread over one runtime thread.
typedef struct {
    struct OpalThread* opal_thread; // the runtime thread running `callback`
    void (*callback)(void*);        // the graphics library's thread body
    void* user_data;                // its argument
} lv_thread_t;

// A plain (non-recursive) mutex.
typedef struct {
    struct OpalMutex* opal_mutex;
} lv_mutex_t;

// A one-shot signal between one waiting thread and a signalling thread.
// Invariant: sync_thread and sync_pending are never set at the same time.
typedef struct {
    void* sync_thread; // OpalThreadId of the thread waiting, or null
    bool sync_pending; // a signal arrived while nobody waited
} lv_thread_sync_t;
