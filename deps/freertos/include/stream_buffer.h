// Stream buffers: a byte pipe from one sender to one receiver.
//
// The storage holds one byte more than the capacity (a full buffer is told
// from an empty one by that gap). A receiver blocked in xStreamBufferReceive
// wakes once the trigger level of bytes is available (or its time runs out
// with fewer, which it then takes). Waiting tasks are woken through task
// notification slot tskDEFAULT_INDEX_TO_NOTIFY (0). Only one task may send
// and one receive at a time.
#pragma once

#ifndef INC_FREERTOS_H
#include "FreeRTOS.h"
#endif
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

struct StreamBufferDef_t;
typedef struct StreamBufferDef_t* StreamBufferHandle_t;

// xBufferSizeBytes is the storage size (capacity + 1). A trigger level of 0
// counts as 1; above the capacity is refused. xIsMessageBuffer must be
// pdFALSE (message buffers are not provided). Returns the handle
// (== pxStaticStreamBuffer) or NULL.
StreamBufferHandle_t xStreamBufferGenericCreateStatic(size_t xBufferSizeBytes, size_t xTriggerLevelBytes,
    BaseType_t xIsMessageBuffer, uint8_t* const pucStreamBufferStorageArea,
    StaticStreamBuffer_t* const pxStaticStreamBuffer);
#define xStreamBufferCreateStatic(                                                          \
    xBufferSizeBytes, xTriggerLevelBytes, pucStreamBufferStorageArea, pxStaticStreamBuffer) \
    xStreamBufferGenericCreateStatic(                                                       \
        (xBufferSizeBytes), (xTriggerLevelBytes), pdFALSE, (pucStreamBufferStorageArea), (pxStaticStreamBuffer))
void vStreamBufferDelete(StreamBufferHandle_t xStreamBuffer);

// Waits up to xTicksToWait for room for all the bytes (or for an empty
// buffer when there are more than it holds), then writes as many as fit.
// Returns the bytes written (0 when it stayed full).
size_t xStreamBufferSend(
    StreamBufferHandle_t xStreamBuffer, const void* pvTxData, size_t xDataLengthBytes, TickType_t xTicksToWait);
size_t xStreamBufferSendFromISR(StreamBufferHandle_t xStreamBuffer, const void* pvTxData, size_t xDataLengthBytes,
    BaseType_t* const pxHigherPriorityTaskWoken);
// Reads up to xBufferLengthBytes. Waits only when the buffer is empty, up to
// xTicksToWait, until the trigger level is reached (then takes what is
// there, which after a time-out may be less). Returns the bytes read (0 on
// time-out with nothing there).
size_t xStreamBufferReceive(
    StreamBufferHandle_t xStreamBuffer, void* pvRxData, size_t xBufferLengthBytes, TickType_t xTicksToWait);
size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t xStreamBuffer, void* pvRxData, size_t xBufferLengthBytes,
    BaseType_t* const pxHigherPriorityTaskWoken);

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t xStreamBuffer);
size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t xStreamBuffer);
BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t xStreamBuffer);
BaseType_t xStreamBufferIsFull(StreamBufferHandle_t xStreamBuffer);
// Empties the buffer; pdFAIL while a task waits on it.
BaseType_t xStreamBufferReset(StreamBufferHandle_t xStreamBuffer);
// pdFAIL for a level above the capacity.
BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t xStreamBuffer, size_t xTriggerLevel);

#ifdef __cplusplus
}
#endif
