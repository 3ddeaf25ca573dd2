// Mutex: normal (priority inheritance) or recursive (the holder may take it
// again and must give it back as often). Not usable from interrupt handlers:
// there every operation answers OpalStatusErrorISR.
#pragma once

#include "base.h"
#include "event_loop_link.h"
#include "thread.h"

typedef enum : uint32_t {
    OpalMutexTypeNormal = 0,
    OpalMutexTypeRecursive = 1,
} OpalMutexType;

typedef struct OpalMutex OpalMutex;

// Crash in an exception; an unknown type is a crash with no message.
OpalMutex* opal_mutex_alloc(OpalMutexType type);
// Crash in an exception, for null, or while an event loop watches it.
void opal_mutex_free(OpalMutex* mutex);

//   OpalStatusOk
//   OpalStatusErrorISR       called in an exception
//   OpalStatusErrorResource  not available and timeout 0
//   OpalStatusErrorTimeout   not available when the timeout ran out
OpalStatus opal_mutex_acquire(OpalMutex* mutex, uint32_t timeout);
//   OpalStatusOk
//   OpalStatusErrorISR       called in an exception
//   OpalStatusErrorResource  the caller does not hold it
OpalStatus opal_mutex_release(OpalMutex* mutex);
// The holder, or null.
OpalThreadId opal_mutex_get_owner(OpalMutex* mutex);
