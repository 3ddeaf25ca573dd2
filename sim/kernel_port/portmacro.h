// Kernel port of the virtual device (host half).
//
// The virtual device runs every task on a host thread of its own, but only
// one at a time: a baton passes between them at each context switch, so the
// firmware sees a single processor. Interrupt masking, PendSV and SysTick are
// those of the virtual CPU (sim/core), so critical sections, yields and the
// tick behave as on the Cortex-M33: a yield inside a critical section takes
// effect when the section ends, a yield from an interrupt handler when the
// handler returns.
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
#define portHAS_STACK_OVERFLOW_CHECKING 0

// --- port functions (sim/kernel_port) ---------------------------------------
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
// Critical-section depth of the running context.
uint32_t ulPortCriticalNesting(void);
// The idle task's wait: virtual time moves on to the next event or wake-up.
void vPortIdleWait(TickType_t xExpectedIdleTime);
// A deleted task's host thread is never resumed again.
void vPortTaskDeleted(void* pxTCB);
// Deterministic estimate of a task's lowest free stack in words (the
// firmware's stack buffer is not the stack the host code runs on).
UBaseType_t uxPortStackHighWaterMark(const StackType_t* pxStackBase, uint32_t ulStackDepth,
                                     const StackType_t* pxTopOfStack);

#define portYIELD() vPortYield()
#define portYIELD_WITHIN_API() portYIELD()
#define portEND_SWITCHING_ISR(xSwitchRequired) \
    do {                                       \
        if (xSwitchRequired) vPortYield();     \
    } while (0)
#define portYIELD_FROM_ISR(x) portEND_SWITCHING_ISR(x)

#define portSET_INTERRUPT_MASK_FROM_ISR() ulSetInterruptMask()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vClearInterruptMask(x)
#define portDISABLE_INTERRUPTS() ((void)ulSetInterruptMask())
#define portENABLE_INTERRUPTS() vClearInterruptMask(0)
#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()

#define portNOP()
#define portMEMORY_BARRIER() __atomic_signal_fence(__ATOMIC_SEQ_CST)
#define portASSERT_IF_INTERRUPT_PRIORITY_INVALID() vPortValidateInterruptPriority()
#define portASSERT_IF_CRITICAL_NESTED() configASSERT(ulPortCriticalNesting() == 1)
#define portSUPPRESS_TICKS_AND_SLEEP(xExpectedIdleTime) vPortSuppressTicksAndSleep(xExpectedIdleTime)
#define portIDLE_WAIT(xExpectedIdleTime) vPortIdleWait(xExpectedIdleTime)
#define portTASK_DELETED(pxTCB) vPortTaskDeleted(pxTCB)
#define portSTACK_HIGH_WATER_MARK(pxStackBase, ulDepth, pxTopOfStack) \
    uxPortStackHighWaterMark((pxStackBase), (ulDepth), (pxTopOfStack))

#define portTASK_FUNCTION_PROTO(vFunction, pvParameters) void vFunction(void* pvParameters)
#define portTASK_FUNCTION(vFunction, pvParameters) void vFunction(void* pvParameters)

#ifdef __cplusplus
}
#endif
