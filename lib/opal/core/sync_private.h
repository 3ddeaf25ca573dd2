// Shared helpers of the synchronisation objects (message queue, mutex,
// semaphore, event flag, stream buffer). Private to lib/opal/core.
#pragma once

#include <FreeRTOS.h>

#include "check.h"
#include "event_loop_link.h"

// A context switch requested by an interrupt-safe kernel call.
inline void opal_sync_yield_from_isr(BaseType_t woken) { portYIELD_FROM_ISR(woken); }

// Status of a failed wait: time-out when the caller was willing to wait.
#define OPAL_SYNC_WAIT_FAILURE(timeout) ((timeout) != 0 ? OpalStatusErrorTimeout : OpalStatusErrorResource)

// The contract operations of a watchable object type T, whose In level is
// in_count(object) > 0 and whose Out level is out_space(object) > 0.
template <typename T>
OpalEventLoopLink* opal_sync_get_link(void* object) {
    opal_assert(object != nullptr);
    return &static_cast<T*>(object)->event_loop_link;
}

template <typename T, auto in_count, auto out_space>
bool opal_sync_get_level(void* object, OpalEventLoopEvent event) {
    opal_assert(object != nullptr);
    if (event != OpalEventLoopEventIn && event != OpalEventLoopEventOut) opal_crash();
    auto* typed = static_cast<T*>(object);
    return event == OpalEventLoopEventIn ? in_count(typed) > 0 : out_space(typed) > 0;
}
