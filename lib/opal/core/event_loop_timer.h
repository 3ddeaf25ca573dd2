// Event loop timers and the loop's periodic tick. They run on the loop's
// thread between its other callbacks; the loop sleeps exactly until the
// nearest deadline, so no kernel timer task is involved.
//
// Timer operations do not act at once: they queue a request that the loop
// applies on its next pass. Everything here is for the loop's owning thread
// only; a null argument or a foreign thread is a crash ("opal_check failed").
//
// Misuse that crashes ("opal_check failed"):
//  - a null callback or a type other than Once/Periodic at allocation
//  - any request on a timer whose free is already queued
//  - a tick with a callback and interval 0
//  - starting (or restarting) a periodic timer with period 0
#pragma once

#include <cstdint>

#include "event_loop.h"

typedef struct OpalEventLoopTimer OpalEventLoopTimer;

typedef void (*OpalEventLoopTimerCallback)(void* context);
typedef void (*OpalEventLoopTickCallback)(void* context);

typedef enum {
    OpalEventLoopTimerTypeOnce = 0,
    OpalEventLoopTimerTypePeriodic = 1,
} OpalEventLoopTimerType;

typedef enum : uint8_t {
    OpalEventLoopTimerRequestNone = 0,
    OpalEventLoopTimerRequestStart = 1,
    OpalEventLoopTimerRequestStop = 2,
    OpalEventLoopTimerRequestFree = 3,
} OpalEventLoopTimerRequest;

// A new timer is inactive.
OpalEventLoopTimer* opal_event_loop_timer_alloc(
    OpalEventLoop* loop, OpalEventLoopTimerCallback callback, OpalEventLoopTimerType type, void* context);

// Released when the loop applies the request (so it is safe from inside the
// timer's own callback); no request may follow.
void opal_event_loop_timer_free(OpalEventLoopTimer* timer);

// (Re)starts from the time the request is applied with period `interval`.
// A start that is still pending is replaced.
void opal_event_loop_timer_start(OpalEventLoopTimer* timer, uint32_t interval);

// Starts again with the current period, or with the period of a start that
// is still pending.
void opal_event_loop_timer_restart(OpalEventLoopTimer* timer);

// Ticks left in the current period; 0 once it is over (an expired one-shot
// timer reports 0).
uint32_t opal_event_loop_timer_get_remaining_time(OpalEventLoopTimer* timer);

uint32_t opal_event_loop_timer_get_interval(OpalEventLoopTimer* timer);

// Calls `callback` every `interval` ticks while the loop runs; a null callback
// turns the tick off. A tick that fell behind is made up one call per pass.
void opal_event_loop_tick_set(
    OpalEventLoop* loop, uint32_t interval, OpalEventLoopTickCallback callback, void* context);

// --- used by the run loop ----------------------------------------------------
uint32_t opal_event_loop_get_timer_wait_time(OpalEventLoop* loop);
void opal_event_loop_process_timer_queue(OpalEventLoop* loop);
// Serves at most one due timer; true when its callback ran.
bool opal_event_loop_process_expired_timers(OpalEventLoop* loop);
void opal_event_loop_init_tick(OpalEventLoop* loop);
uint32_t opal_event_loop_get_tick_wait_time(OpalEventLoop* loop);
void opal_event_loop_process_tick(OpalEventLoop* loop);
