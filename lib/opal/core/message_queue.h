// Message queue: fixed-size messages copied in and out by value, first in
// first out, over a kernel queue whose storage shares the object's heap block.
// Queues live for the life of the system (no free). Usable from interrupt
// handlers with time-out 0.
#pragma once

#include "base.h"
#include "event_loop_link.h"

typedef struct OpalMessageQueue OpalMessageQueue;

// Crash in interrupt or masked context, or for a zero count or size.
OpalMessageQueue* opal_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);

// Put to the back / get from the front.
//   OpalStatusOk
//   OpalStatusErrorParameter  null msg; in an interrupt also a non-zero timeout
//   OpalStatusErrorResource   full (put) / empty (get) with timeout 0 or in an interrupt
//   OpalStatusErrorTimeout    still full / empty when the timeout ran out
OpalStatus opal_message_queue_put(OpalMessageQueue* queue, const void* msg, uint32_t timeout);
OpalStatus opal_message_queue_get(OpalMessageQueue* queue, void* msg, uint32_t timeout);

uint32_t opal_message_queue_get_count(OpalMessageQueue* queue);
uint32_t opal_message_queue_get_space(OpalMessageQueue* queue);
uint32_t opal_message_queue_get_capacity(OpalMessageQueue* queue);
uint32_t opal_message_queue_get_message_size(OpalMessageQueue* queue);

extern const OpalEventLoopContract opal_message_queue_event_loop_contract;
