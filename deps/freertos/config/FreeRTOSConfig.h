// Kernel configuration of the updater image.
//
// 32 priorities with preemption and time slicing, a 1 kHz tick, static
// allocation only, three notification slots per task (0 stream buffers,
// 1 thread flags, 2 event loops) and two thread-local pointers (slot 1 holds
// the runtime's thread object).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
// Defined by the runtime: ends in the crash report "FreeRTOS Assert".
void bramble_kernel_assert_failed(void);
#ifdef __cplusplus
}
#endif

#define configUSE_PREEMPTION 1
#define configUSE_TIME_SLICING 1
#define configUSE_PORT_OPTIMISED_TASK_SELECTION 0
#define configUSE_TICKLESS_IDLE 1
#define configEXPECTED_IDLE_TIME_BEFORE_SLEEP 2
#define configCPU_CLOCK_HZ 160000000u
#define configTICK_RATE_HZ 1000u
#define configMAX_PRIORITIES 32
#define configMINIMAL_STACK_SIZE 128
#define configMAX_TASK_NAME_LEN 24
#define configUSE_16_BIT_TICKS 0
#define configIDLE_SHOULD_YIELD 1
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 3
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 2
#define configUSE_MUTEXES 1
#define configUSE_RECURSIVE_MUTEXES 1
#define configUSE_COUNTING_SEMAPHORES 1
#define configUSE_TASK_NOTIFICATIONS 1
#define configQUEUE_REGISTRY_SIZE 0
#define configUSE_QUEUE_SETS 0
#define configSUPPORT_STATIC_ALLOCATION 1
#define configSUPPORT_DYNAMIC_ALLOCATION 0
#define configSTACK_DEPTH_TYPE uint32_t
#define configMESSAGE_BUFFER_LENGTH_TYPE size_t

// Idle task "(-_-)": priority 0, 512-byte stack (its memory comes from
// vApplicationGetIdleTaskMemory).
#define configIDLE_TASK_NAME "(-_-)"
#define configIDLE_TASK_STACK_DEPTH 128

// Timer service task "TimersSrv": priority 2, 1024-byte stack, from
// vApplicationGetTimerTaskMemory.
#define configUSE_TIMERS 1
#define configTIMER_SERVICE_TASK_NAME "TimersSrv"
#define configTIMER_TASK_PRIORITY 2
#define configTIMER_TASK_STACK_DEPTH 256
#define configTIMER_QUEUE_LENGTH 16

#define configUSE_IDLE_HOOK 0
#define configUSE_TICK_HOOK 0
#define configCHECK_FOR_STACK_OVERFLOW 0
#define configUSE_MALLOC_FAILED_HOOK 0
#define configUSE_TRACE_FACILITY 0
#define configGENERATE_RUN_TIME_STATS 0

// Interrupt priorities (4 priority bits, as on the STM32U5). The kernel's own
// interrupts (SysTick, PendSV) run at the lowest level, 15. Interrupts at
// level 5 and below in urgency (numbers 5 to 15) may call the FromISR
// services; a more urgent interrupt calling them is a kernel assert.
#define configPRIO_BITS 4
#define configLIBRARY_LOWEST_INTERRUPT_PRIORITY 15
#define configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY 5
#define configKERNEL_INTERRUPT_PRIORITY (configLIBRARY_LOWEST_INTERRUPT_PRIORITY << (8 - configPRIO_BITS))
#define configMAX_SYSCALL_INTERRUPT_PRIORITY (configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY << (8 - configPRIO_BITS))

#define configASSERT(x)                           \
    do {                                          \
        if (!(x)) bramble_kernel_assert_failed(); \
    } while (0)

#define INCLUDE_vTaskPrioritySet 1
#define INCLUDE_uxTaskPriorityGet 1
#define INCLUDE_vTaskDelete 1
#define INCLUDE_vTaskSuspend 1
#define INCLUDE_xTaskDelayUntil 1
#define INCLUDE_vTaskDelay 1
#define INCLUDE_xTaskGetSchedulerState 1
#define INCLUDE_xTaskGetCurrentTaskHandle 1
#define INCLUDE_xTaskGetIdleTaskHandle 1
#define INCLUDE_uxTaskGetStackHighWaterMark 1
#define INCLUDE_xTaskGetMutexHolder 1
#define INCLUDE_xTimerPendFunctionCall 1
#define INCLUDE_eTaskGetState 1
#define INCLUDE_xTaskResumeFromISR 1

// Kernel hooks the runtime may provide (for example traceTASK_SWITCHED_IN,
// which moves the stack guard to the incoming task). Without the file every
// hook keeps its empty default from FreeRTOS.h.
#if defined(__has_include)
#if __has_include("lib/opal/core/kernel_hooks.h")
#include "lib/opal/core/kernel_hooks.h"
#endif
#endif
