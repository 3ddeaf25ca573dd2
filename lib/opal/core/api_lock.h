// API lock: a one-shot completion signal between a client and a service.
//
// The client allocates the lock, sends its request with it, waits; the
// serving thread unlocks it when the request is done; the client frees it.
#pragma once

#include "event_flag.h"

typedef OpalEventFlag* OpalApiLock;

#define OPAL_API_LOCK_FLAG 1u

static inline OpalApiLock opal_api_lock_alloc_locked(void) { return opal_event_flag_alloc(); }
static inline void opal_api_lock_free(OpalApiLock lock) { opal_event_flag_free(lock); }
// Waits for completion (flag 1, cleared on return, no time limit).
static inline void opal_api_lock_wait_unlock(OpalApiLock lock) {
    opal_event_flag_wait(lock, OPAL_API_LOCK_FLAG, OpalFlagWaitAny, OpalWaitForever);
}
static inline void opal_api_lock_unlock(OpalApiLock lock) { opal_event_flag_set(lock, OPAL_API_LOCK_FLAG); }
static inline void opal_api_lock_wait_unlock_and_free(OpalApiLock lock) {
    opal_api_lock_wait_unlock(lock);
    opal_api_lock_free(lock);
}
