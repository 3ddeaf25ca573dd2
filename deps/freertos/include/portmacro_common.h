// What every port of this kernel shares: the basic types and the macros
// that map the kernel's critical sections, interrupt masks and yields onto
// the port functions. A port's portmacro.h includes this file and adds what
// differs (how a yield from an interrupt is requested, barriers, hooks).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t StackType_t;
typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;

#define portCHAR char
#define portFLOAT float
#define portDOUBLE double
#define portLONG long
#define portSHORT short
#define portSTACK_TYPE uint32_t
#define portBASE_TYPE long

#define portMAX_DELAY ((TickType_t)0xffffffffUL)
#define portTICK_TYPE_IS_ATOMIC 1
#define portSTACK_GROWTH (-1)
#define portTICK_PERIOD_MS ((TickType_t)1000 / configTICK_RATE_HZ)
#define portBYTE_ALIGNMENT 8

// Requests a context switch (PendSV); taken at once unless masked.
void vPortYield(void);
void vPortEnterCritical(void);
void vPortExitCritical(void);
// Raises the kernel interrupt mask (BASEPRI) and returns the previous one.
uint32_t ulSetInterruptMask(void);
void vClearInterruptMask(uint32_t ulMask);
// pdTRUE inside an exception handler.
BaseType_t xPortIsInsideInterrupt(void);
// Kernel assert when the active interrupt is more urgent than
// configMAX_SYSCALL_INTERRUPT_PRIORITY.
void vPortValidateInterruptPriority(void);
// The tick interrupt's kernel half (SysTick).
void xPortSysTickHandler(void);

#define portYIELD() vPortYield()
#define portYIELD_WITHIN_API() portYIELD()
#define portYIELD_FROM_ISR(x) portEND_SWITCHING_ISR(x)

#define portSET_INTERRUPT_MASK_FROM_ISR() ulSetInterruptMask()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vClearInterruptMask(x)
#define portDISABLE_INTERRUPTS() ((void)ulSetInterruptMask())
#define portENABLE_INTERRUPTS() vClearInterruptMask(0)
#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()

#define portASSERT_IF_INTERRUPT_PRIORITY_INVALID() vPortValidateInterruptPriority()
#define portSUPPRESS_TICKS_AND_SLEEP(xExpectedIdleTime) vPortSuppressTicksAndSleep(xExpectedIdleTime)

#define portTASK_FUNCTION_PROTO(vFunction, pvParameters) void vFunction(void* pvParameters)
#define portTASK_FUNCTION(vFunction, pvParameters) void vFunction(void* pvParameters)

#ifdef __cplusplus
}
#endif
