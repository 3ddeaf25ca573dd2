// Event groups: 24 flag bits that tasks wait on, all or any of a set.
//
// The top 8 bits of EventBits_t are the kernel's own and may not be set or
// waited for. Setting and clearing from an interrupt is deferred to the timer
// service task ("TimersSrv"), because waking every waiter is not bounded in
// time; the FromISR forms only queue the request.
#pragma once

#ifndef INC_FREERTOS_H
#include "FreeRTOS.h"
#endif
#include "task.h"
#include "timers.h"

#ifdef __cplusplus
extern "C" {
#endif

struct EventGroupDef_t;
typedef struct EventGroupDef_t* EventGroupHandle_t;
typedef TickType_t EventBits_t;

// Returns the handle (== pxEventGroupBuffer) or NULL for a missing buffer.
EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer);
// Tasks still waiting are woken and their wait returns 0.
void vEventGroupDelete(EventGroupHandle_t xEventGroup);

// Waits up to xTicksToWait until any (or, with xWaitForAllBits, all) of
// uxBitsToWaitFor are set. Returns the bits at the moment the wait ended
// (before clearing): on a time-out the caller tests which bits are missing.
// With xClearOnExit the awaited bits are cleared when the wait succeeds.
EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToWaitFor,
    const BaseType_t xClearOnExit, const BaseType_t xWaitForAllBits, TickType_t xTicksToWait);
// Returns the bits before clearing.
EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear);
// Returns the bits right after setting, once the woken waiters have cleared
// the bits they asked to clear.
EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet);
// Sets and waits (a rendezvous of several tasks).
EventBits_t xEventGroupSync(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet,
    const EventBits_t uxBitsToWaitFor, TickType_t xTicksToWait);
#define xEventGroupGetBits(xEventGroup) xEventGroupClearBits((xEventGroup), 0)

// Interrupt forms: pdPASS when the request went to the timer service queue,
// pdFAIL when that queue is full. *pxHigherPriorityTaskWoken is set when the
// timer service task should run before the interrupted task.
BaseType_t xEventGroupSetBitsFromISR(
    EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet, BaseType_t* pxHigherPriorityTaskWoken);
BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear);
EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup);

// The deferred halves run in the timer service task.
void vEventGroupSetBitsCallback(void* pvEventGroup, uint32_t ulBitsToSet);
void vEventGroupClearBitsCallback(void* pvEventGroup, uint32_t ulBitsToClear);

#ifdef __cplusplus
}
#endif
