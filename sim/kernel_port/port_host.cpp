// Placeholder host port while the kernel lands: every call is a kernel assert.
#include "FreeRTOS.h"
#include "task.h"
#pragma GCC diagnostic ignored "-Wunused-parameter"
extern "C" {
StackType_t* pxPortInitialiseStack(StackType_t* pxTopOfStack, TaskFunction_t, void*) { bramble_kernel_assert_failed(); return pxTopOfStack; }
BaseType_t xPortStartScheduler(void) { bramble_kernel_assert_failed(); return pdFALSE; }
void vPortEndScheduler(void) { bramble_kernel_assert_failed(); }
void vPortYield(void) { bramble_kernel_assert_failed(); }
void vPortEnterCritical(void) { bramble_kernel_assert_failed(); }
void vPortExitCritical(void) { bramble_kernel_assert_failed(); }
uint32_t ulSetInterruptMask(void) { bramble_kernel_assert_failed(); return 0; }
void vClearInterruptMask(uint32_t) { bramble_kernel_assert_failed(); }
BaseType_t xPortIsInsideInterrupt(void) { bramble_kernel_assert_failed(); return pdFALSE; }
void vPortValidateInterruptPriority(void) { bramble_kernel_assert_failed(); }
void vPortIdleWait(TickType_t) { bramble_kernel_assert_failed(); }
void vPortTaskDeleted(void*) { bramble_kernel_assert_failed(); }
UBaseType_t uxPortStackHighWaterMark(const StackType_t*, uint32_t, const StackType_t*) { bramble_kernel_assert_failed(); return 0; }
__attribute__((weak)) void vPortSuppressTicksAndSleep(TickType_t) {}
}
