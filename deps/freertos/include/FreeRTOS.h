// The kernel's base header: include it before any other kernel header.
//
// Our own small preemptive kernel with the FreeRTOS programming interface
// (the subset this system uses). The portable part lives in src/ and is the
// same code on the device and on the virtual device; the port (portmacro.h
// and the port functions) is chosen by the build: port/cortex_m33 on the
// device, the deterministic host port on the virtual device.
//
// Objects are created from caller memory only (the Static* types below); the
// handle of an object is the address of that memory.
#pragma once
#define INC_FREERTOS_H

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"
#include "projdefs.h"
#include "portable.h"

#ifdef __cplusplus
extern "C" {
#endif

// --- defaults of optional configuration ---------------------------------------
#ifndef configASSERT
#define configASSERT(x)
#endif
#ifndef portASSERT_IF_INTERRUPT_PRIORITY_INVALID
#define portASSERT_IF_INTERRUPT_PRIORITY_INVALID()
#endif
#ifndef portASSERT_IF_IN_ISR
#define portASSERT_IF_IN_ISR()
#endif
#ifndef portSUPPRESS_TICKS_AND_SLEEP
#define portSUPPRESS_TICKS_AND_SLEEP(xExpectedIdleTime)
#endif
#ifndef portIDLE_WAIT
// The idle task's wait for work after the optional low-power sleep; the host
// port moves virtual time forward here.
#define portIDLE_WAIT(xExpectedIdleTime)
#endif
#ifndef portTASK_DELETED
// Tells the port that a task's control block is no longer in use.
#define portTASK_DELETED(pxTCB)
#endif
#ifndef portASSERT_IF_CRITICAL_NESTED
// A blocking wait inside a critical section cannot block; the port may
// catch it.
#define portASSERT_IF_CRITICAL_NESTED()
#endif
#ifndef configSTACK_DEPTH_TYPE
#define configSTACK_DEPTH_TYPE uint16_t
#endif

// --- trace hooks (empty unless the configuration defines them) ----------------
#ifndef traceTASK_SWITCHED_IN
#define traceTASK_SWITCHED_IN()
#endif
#ifndef traceTASK_SWITCHED_OUT
#define traceTASK_SWITCHED_OUT()
#endif
#ifndef traceTASK_CREATE
#define traceTASK_CREATE(pxNewTCB)
#endif
#ifndef traceTASK_DELETE
#define traceTASK_DELETE(pxTaskToDelete)
#endif
#ifndef traceTASK_INCREMENT_TICK
#define traceTASK_INCREMENT_TICK(xTickCount)
#endif

// --- static object memory -----------------------------------------------------
// Sizes are fixed by the kernel's own structures (checked where they are
// defined); callers only reserve the memory and never look inside.
typedef struct xSTATIC_LIST_ITEM {
    uint64_t xDummy1;
    void* pvDummy2[4];
} StaticListItem_t;

typedef struct xSTATIC_LIST {
    UBaseType_t uxDummy1;
    void* pvDummy2;
    StaticListItem_t xDummy3;
} StaticList_t;

typedef struct xSTATIC_TCB {
    void* pvDummy1[48];
    uint32_t ulDummy2[24];
} StaticTask_t;

typedef struct xSTATIC_QUEUE {
    void* pvDummy1[20];
    uint32_t ulDummy2[8];
} StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;

typedef struct xSTATIC_EVENT_GROUP {
    void* pvDummy1[10];
    uint32_t ulDummy2[4];
} StaticEventGroup_t;

typedef struct xSTATIC_STREAM_BUFFER {
    void* pvDummy1[8];
    uint32_t ulDummy2[4];
} StaticStreamBuffer_t;
typedef StaticStreamBuffer_t StaticMessageBuffer_t;

typedef struct xSTATIC_TIMER {
    void* pvDummy1[14];
    uint32_t ulDummy2[4];
} StaticTimer_t;

#ifdef __cplusplus
}
#endif
