// Kernel port of the virtual device (host half).
//
// The virtual device runs every task on a stack of its own, all on one host
// thread and one at a time: a context switch swaps stacks, so the firmware
// sees a single processor. Interrupt masking, PendSV and SysTick are
// those of the virtual CPU (sim/core), so critical sections, yields and the
// tick behave as on the Cortex-M33: a yield inside a critical section takes
// effect when the section ends, a yield from an interrupt handler when the
// handler returns.
#pragma once

#include "portmacro_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define portHAS_STACK_OVERFLOW_CHECKING 0

// Critical-section depth of the running context.
uint32_t ulPortCriticalNesting(void);
// The idle task's wait: virtual time moves on to the next event or wake-up.
void vPortIdleWait(TickType_t xExpectedIdleTime);
// A deleted task's host thread is never resumed again.
void vPortTaskDeleted(void* pxTCB);
// Deterministic estimate of a task's lowest free stack in words (the
// firmware's stack buffer is not the stack the host code runs on).
UBaseType_t uxPortStackHighWaterMark(
    const StackType_t* pxStackBase, uint32_t ulStackDepth, const StackType_t* pxTopOfStack);

// PendSV is an exception of the virtual CPU: pended from a handler, it is
// taken when the handler returns.
#define portEND_SWITCHING_ISR(xSwitchRequired) \
    do {                                       \
        if (xSwitchRequired) vPortYield();     \
    } while (0)

#define portNOP()
#define portMEMORY_BARRIER() __atomic_signal_fence(__ATOMIC_SEQ_CST)
#define portASSERT_IF_CRITICAL_NESTED() configASSERT(ulPortCriticalNesting() == 1)
#define portIDLE_WAIT(xExpectedIdleTime) vPortIdleWait(xExpectedIdleTime)
#define portTASK_DELETED(pxTCB) vPortTaskDeleted(pxTCB)
#define portSTACK_HIGH_WATER_MARK(pxStackBase, ulDepth, pxTopOfStack) \
    uxPortStackHighWaterMark((pxStackBase), (ulDepth), (pxTopOfStack))

#ifdef __cplusplus
}
#endif
