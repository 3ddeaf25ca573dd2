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

// Crash (no message) for an event that is not In or Out.
inline void opal_sync_check_direction(OpalEventLoopEvent event) {
    if (event != OpalEventLoopEventIn && event != OpalEventLoopEventOut) opal_crash();
}
