// Event flags: 24 usable flag bits (values below 0x1000000) over a kernel
// event group. Set and clear also work in interrupt handlers, where the kernel
// defers the change to its timer task.
#pragma once

#include "base.h"
#include "event_loop_link.h"

typedef struct OpalEventFlag OpalEventFlag;

#define OPAL_EVENT_FLAG_LIMIT 0x1000000u

// Crash in an exception.
OpalEventFlag* opal_event_flag_alloc(void);
// Crash in an exception, for null, or while an event loop watches it.
void opal_event_flag_free(OpalEventFlag* flag);

// Flags not below 0x1000000 are a crash.
// Set: the flags right after setting (in an exception: the given flags, or
// OpalFlagErrorResource when the deferral queue is full).
uint32_t opal_event_flag_set(OpalEventFlag* flag, uint32_t flags);
// Clear: the flags as they were before (OpalFlagErrorResource in an exception
// when the deferral failed).
uint32_t opal_event_flag_clear(OpalEventFlag* flag, uint32_t flags);
// Wait for any / all of `flags` (options OpalFlagWaitAny, OpalFlagWaitAll,
// OpalFlagNoClear). Crash in an exception. Returns the flags when the wait
// ended, OpalFlagErrorTimeout (timeout ran out) or OpalFlagErrorResource
// (condition not met and timeout 0).
uint32_t opal_event_flag_wait(OpalEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout);
uint32_t opal_event_flag_get(OpalEventFlag* flag);
