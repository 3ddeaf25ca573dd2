// Event loop: one thread waits on many things at once (message queues,
// semaphores, stream buffers, its own timers and tick, bit-mask custom events
// and a stop request) and runs their callbacks one at a time.
//
// A loop belongs to the thread that allocated it. Only opal_event_loop_stop,
// opal_event_loop_set_custom_event and the objects' own notifications may be
// used from other threads or interrupt handlers; every other call from a
// foreign thread is a crash ("opal_check failed").
//
// Misuse is fatal, there are no error returns:
//  - null loop, object or callback, or a foreign thread: "opal_check failed"
//  - subscribing an object twice in one loop, or a second In (or Out)
//    subscriber of one object in any loop: "opal_check failed"
//  - unsubscribing an object the loop does not watch: "opal_check failed"
//  - freeing a running loop, or one with active timers, waiting items or
//    objects still subscribed: "opal_check failed"
//  - a subscription that names no direction, or both: "Fatal Error"
#pragma once

#include <cstdint>

#include "event_loop_link.h"
#include "thread.h"

struct OpalMessageQueue;
struct OpalSemaphore;
struct OpalStreamBuffer;

typedef struct OpalEventLoop OpalEventLoop;
// Any object an event loop can watch (a message queue, semaphore or stream
// buffer), seen through its contract.
typedef struct OpalEventLoopObject OpalEventLoopObject;

typedef enum {
    OpalEventLoopStateStopped = 0,
    OpalEventLoopStateRunning = 1,
} OpalEventLoopState;

// Bits of the owning thread's event-loop notification slot.
typedef enum : uint32_t {
    OpalEventLoopFlagEvent = 1,   // an item waits for processing
    OpalEventLoopFlagStop = 2,    // opal_event_loop_stop
    OpalEventLoopFlagTimer = 4,   // a timer request was queued
    OpalEventLoopFlagPending = 8, // pending callbacks
    OpalEventLoopFlagCustom = 16, // custom events were raised
    OpalEventLoopFlagAll = 31,
} OpalEventLoopFlag;

typedef enum {
    OpalEventLoopProcessStatusComplete = 0,   // nothing more to do for the item
    OpalEventLoopProcessStatusIncomplete = 1, // still ready: queue it again
    OpalEventLoopProcessStatusFreeLater = 2,  // unsubscribed in its callback
} OpalEventLoopProcessStatus;

// Thread signals a loop answers through its thread's signal callback.
typedef enum : uint32_t {
    OpalSignalExit = 0,        // stops the loop
    OpalSignalAboutToExit = 1, // not handled
    OpalSignalCustom = 100,    // not handled
} OpalSignal;

typedef void (*OpalEventLoopEventCallback)(OpalEventLoopObject* object, void* context);
typedef void (*OpalEventLoopCustomCallback)(uint32_t events, void* context);
typedef void (*OpalEventLoopPendingCallback)(void* context);

// --- lifecycle ---------------------------------------------------------------

// Allocates a loop owned by the calling runtime thread and clears that
// thread's event-loop notification slot. Installs the loop as the thread's
// signal handler when the thread has none.
OpalEventLoop* opal_event_loop_alloc(void);

// Owner only, not while running. Applies pending timer requests first; every
// timer must have been freed and every object unsubscribed (a subscription
// left behind would leave its object pointing at a freed item). Bits still
// pending on the slot are reported in a Debug line.
void opal_event_loop_free(OpalEventLoop* loop);

// Owner only. Serves events until a stop request is seen; bits that arrive
// together with the stop stay pending for the next run.
void opal_event_loop_run(OpalEventLoop* loop);

// Any thread or interrupt handler. A stop requested before the loop runs
// makes the next run return at its first wake-up.
void opal_event_loop_stop(OpalEventLoop* loop);

// --- subscriptions -----------------------------------------------------------
// `event` is exactly one direction (In: something can be taken, Out:
// something can be put) plus optional flags: Edge calls the callback once per
// signal; without it (level) the callback is called while the condition
// holds, after the other ready items had their turn. Once unsubscribes the
// object before its first callback. A level subscription of an object that is
// already ready is served on the loop's next pass.

void opal_event_loop_subscribe_message_queue(OpalEventLoop* loop, OpalMessageQueue* queue, OpalEventLoopEvent event,
    OpalEventLoopEventCallback callback, void* context);

void opal_event_loop_subscribe_stream_buffer(OpalEventLoop* loop, OpalStreamBuffer* buffer, OpalEventLoopEvent event,
    OpalEventLoopEventCallback callback, void* context);

void opal_event_loop_subscribe_semaphore(OpalEventLoop* loop, OpalSemaphore* semaphore, OpalEventLoopEvent event,
    OpalEventLoopEventCallback callback, void* context);

// Owner only; safe from inside the object's own callback (the item is
// released once that callback returns).
void opal_event_loop_unsubscribe(OpalEventLoop* loop, OpalEventLoopObject* object);

// --- custom events -----------------------------------------------------------

// Owner only; a null callback is a crash. Events raised before the callback
// existed are delivered on the next pass.
void opal_event_loop_set_custom_event_callback(
    OpalEventLoop* loop, OpalEventLoopCustomCallback callback, void* context);

// Any thread or interrupt handler: ORs `events` into the pending bits. Bits
// raised several times before the loop runs are delivered once.
void opal_event_loop_set_custom_event(OpalEventLoop* loop, uint32_t events);
