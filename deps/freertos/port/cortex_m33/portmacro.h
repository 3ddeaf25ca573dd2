// Kernel port of the Cortex-M33 (device half): types and macros.
//
// The functions declared in portmacro_common.h are the device port's
// (port.cpp, see README.md): the context switch runs in PendSV at the lowest
// interrupt priority, the tick in SysTick, and critical sections raise
// BASEPRI to configMAX_SYSCALL_INTERRUPT_PRIORITY, so more urgent interrupts
// are never delayed by the kernel.
#pragma once

#include "portmacro_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Tasks get their stack's lowest address (PSPLIM follows the running task).
#define portHAS_STACK_OVERFLOW_CHECKING 1

// Critical-section depth of the running context.
uint32_t ulPortCriticalNesting(void);

// Interrupt control and state register: PENDSVSET raises PendSV, which is
// taken once the interrupt handler returns.
#define portNVIC_INT_CTRL_REG (*((volatile uint32_t*)0xe000ed04))
#define portNVIC_PENDSVSET_BIT (1UL << 28UL)

#define portEND_SWITCHING_ISR(xSwitchRequired)                               \
    do {                                                                     \
        if (xSwitchRequired) portNVIC_INT_CTRL_REG = portNVIC_PENDSVSET_BIT; \
    } while (0)

#define portNOP() __asm volatile("nop")
#define portMEMORY_BARRIER() __asm volatile("" ::: "memory")
// A blocking call inside a critical section could not block (PendSV is
// masked), so it is a kernel assert, as on the virtual device.
#define portASSERT_IF_CRITICAL_NESTED() configASSERT(ulPortCriticalNesting() == 1)

#ifdef __cplusplus
}
#endif
