// What the portable kernel needs from a port, and the heap interface.
//
// The port's portmacro.h defines the basic types (BaseType_t, UBaseType_t,
// TickType_t, StackType_t), the critical-section, interrupt-mask and yield
// macros. The port functions below are written once per port.
//
// pvPortMalloc/vPortFree and the heap figures are declared here but defined
// by the system's heap, not by the kernel (the kernel allocates nothing).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "portmacro.h"

#ifndef portBYTE_ALIGNMENT
#define portBYTE_ALIGNMENT 8
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Prepares a new task's first context at the top of its stack and returns
// the new top of stack the kernel keeps in the control block. A port that
// checks stack overflow in hardware also gets the stack's lowest address.
#if portHAS_STACK_OVERFLOW_CHECKING
StackType_t* pxPortInitialiseStack(
    StackType_t* pxTopOfStack, StackType_t* pxEndOfStack, TaskFunction_t pxCode, void* pvParameters);
#else
StackType_t* pxPortInitialiseStack(StackType_t* pxTopOfStack, TaskFunction_t pxCode, void* pvParameters);
#endif
// Starts the tick and the first task (the kernel's current task). Does not
// return while the scheduler runs.
BaseType_t xPortStartScheduler(void);
void vPortEndScheduler(void);

// The heap (defined by the system's memory manager).
void* pvPortMalloc(size_t xWantedSize);
void vPortFree(void* pv);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);
size_t xPortGetTotalHeapSize(void);

// Low-power idle (tickless idle): called by the idle task with the scheduler
// suspended when no task needs the processor for at least
// configEXPECTED_IDLE_TIME_BEFORE_SLEEP ticks. May return at once.
void vPortSuppressTicksAndSleep(TickType_t xExpectedIdleTime);

#ifdef __cplusplus
}
#endif
