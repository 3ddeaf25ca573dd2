// Semaphore: binary (max_count 1) or counting. Released from interrupt
// handlers for threads to wait on. Semaphores live for the life of the system.
#pragma once

#include "base.h"
#include "event_loop_link.h"

typedef struct OpalSemaphore OpalSemaphore;

// Crash in an exception, for max_count 0 or initial_count above max_count.
OpalSemaphore* opal_semaphore_alloc(uint32_t max_count, uint32_t initial_count);

//   OpalStatusOk
//   OpalStatusErrorParameter  a non-zero timeout in an exception
//   OpalStatusErrorResource   empty with timeout 0 or in an exception
//   OpalStatusErrorTimeout    still empty when the timeout ran out
OpalStatus opal_semaphore_acquire(OpalSemaphore* semaphore, uint32_t timeout);
//   OpalStatusOk
//   OpalStatusErrorResource   already at its maximum
OpalStatus opal_semaphore_release(OpalSemaphore* semaphore);
uint32_t opal_semaphore_get_count(OpalSemaphore* semaphore);
uint32_t opal_semaphore_get_space(OpalSemaphore* semaphore);

extern const OpalEventLoopContract opal_semaphore_event_loop_contract;
