// Tasks, the scheduler, task notifications and critical sections.
//
// Tasks are created from caller memory (xTaskCreateStatic); the handle is the
// address of the StaticTask_t. Priorities run from 0 (idle) to
// configMAX_PRIORITIES - 1; the highest ready task runs, equal priorities
// share the processor at each tick. Calls without FromISR in the name are for
// task context only.
#pragma once

#ifndef INC_FREERTOS_H
#include "FreeRTOS.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct tskTaskControlBlock;
typedef struct tskTaskControlBlock* TaskHandle_t;
typedef const struct tskTaskControlBlock* ConstTaskHandle_t;

typedef enum {
    eRunning = 0, // the calling task
    eReady,       // ready to run
    eBlocked,     // waiting for time or an object
    eSuspended,   // suspended, or waiting without time-out
    eDeleted,     // deleted
    eInvalid
} eTaskState;

// What a notification does to the receiving task's value.
typedef enum {
    eNoAction = 0,            // wake only (also: read the value back)
    eSetBits,                 // value |= ulValue
    eIncrement,               // value += 1
    eSetValueWithOverwrite,   // value = ulValue
    eSetValueWithoutOverwrite // value = ulValue unless one is pending (then fails)
} eNotifyAction;

typedef enum {
    eAbortSleep = 0,
    eStandardSleep,
    eNoTasksWaitingTimeout
} eSleepModeStatus;

// A point in time for time-outs that span several waits.
typedef struct xTIME_OUT {
    BaseType_t xOverflowCount;
    TickType_t xTimeOnEntering;
} TimeOut_t;

#define tskIDLE_PRIORITY ((UBaseType_t)0U)
#define tskDEFAULT_INDEX_TO_NOTIFY 0

#define taskYIELD() portYIELD()

// Critical sections nest; in an interrupt handler use the _FROM_ISR forms,
// which return the mask to restore.
#define taskENTER_CRITICAL() portENTER_CRITICAL()
#define taskEXIT_CRITICAL() portEXIT_CRITICAL()
#define taskENTER_CRITICAL_FROM_ISR() portSET_INTERRUPT_MASK_FROM_ISR()
#define taskEXIT_CRITICAL_FROM_ISR(x) portCLEAR_INTERRUPT_MASK_FROM_ISR(x)
#define taskDISABLE_INTERRUPTS() portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS() portENABLE_INTERRUPTS()

#define taskSCHEDULER_SUSPENDED ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING ((BaseType_t)2)

// --- creation and deletion -----------------------------------------------------
// Returns the handle (== pxTaskBuffer), or NULL when a buffer is missing.
// Creating a task of higher priority than the caller while the scheduler
// runs switches to it at once.
TaskHandle_t xTaskCreateStatic(TaskFunction_t pxTaskCode, const char* pcName, uint32_t ulStackDepth, void* pvParameters,
    UBaseType_t uxPriority, StackType_t* puxStackBuffer, StaticTask_t* pxTaskBuffer);
// NULL deletes the caller. The memory stays the creator's; the kernel stops
// using it at once (the caller's own never returns).
void vTaskDelete(TaskHandle_t xTaskToDelete);

// --- control -------------------------------------------------------------------
void vTaskDelay(TickType_t xTicksToDelay);
// Sleeps until *pxPreviousWakeTime + xTimeIncrement and advances
// *pxPreviousWakeTime; returns pdFALSE when that time has already passed.
BaseType_t xTaskDelayUntil(TickType_t* pxPreviousWakeTime, TickType_t xTimeIncrement);
#define vTaskDelayUntil(pxPreviousWakeTime, xTimeIncrement) \
    ((void)xTaskDelayUntil((pxPreviousWakeTime), (xTimeIncrement)))
// Wakes a blocked task early; pdFAIL when it was not blocked.
BaseType_t xTaskAbortDelay(TaskHandle_t xTask);
UBaseType_t uxTaskPriorityGet(TaskHandle_t xTask);
UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t xTask);
// Priorities above configMAX_PRIORITIES - 1 are clamped to it.
void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority);
eTaskState eTaskGetState(TaskHandle_t xTask);
void vTaskSuspend(TaskHandle_t xTaskToSuspend);
void vTaskResume(TaskHandle_t xTaskToResume);
// Returns pdTRUE when the resumed task should run before the interrupted one.
BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume);

// --- scheduler -----------------------------------------------------------------
// Creates the idle and timer service tasks and starts the first task. Does
// not return.
void vTaskStartScheduler(void);
void vTaskEndScheduler(void);
// Scheduler suspension nests; while suspended no other task runs, but
// interrupts do. xTaskResumeAll returns pdTRUE when it switched tasks.
void vTaskSuspendAll(void);
BaseType_t xTaskResumeAll(void);
BaseType_t xTaskGetSchedulerState(void);

// --- information -----------------------------------------------------------------
TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);
UBaseType_t uxTaskGetNumberOfTasks(void);
// NULL names the caller.
char* pcTaskGetName(TaskHandle_t xTaskToQuery);
TaskHandle_t xTaskGetCurrentTaskHandle(void);
TaskHandle_t xTaskGetIdleTaskHandle(void);
// Lowest free stack ever seen, in words (NULL: the caller).
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask);
configSTACK_DEPTH_TYPE uxTaskGetStackHighWaterMark2(TaskHandle_t xTask);

// --- thread-local pointers (configNUM_THREAD_LOCAL_STORAGE_POINTERS slots) ------
void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue);
void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex);

// --- notifications (configTASK_NOTIFICATION_ARRAY_ENTRIES slots) -------------------
// Returns pdFAIL only for eSetValueWithoutOverwrite on a pending slot. When
// pulPreviousNotificationValue is given it receives the value before.
BaseType_t xTaskGenericNotify(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify, uint32_t ulValue,
    eNotifyAction eAction, uint32_t* pulPreviousNotificationValue);
BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify, uint32_t ulValue,
    eNotifyAction eAction, uint32_t* pulPreviousNotificationValue, BaseType_t* pxHigherPriorityTaskWoken);
void vTaskGenericNotifyGiveFromISR(
    TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify, BaseType_t* pxHigherPriorityTaskWoken);
// Clears ulBitsToClearOnEntry, waits up to xTicksToWait for a notification,
// stores the value in *pulNotificationValue (if given), then clears
// ulBitsToClearOnExit. pdFALSE on time-out.
BaseType_t xTaskGenericNotifyWait(UBaseType_t uxIndexToWaitOn, uint32_t ulBitsToClearOnEntry,
    uint32_t ulBitsToClearOnExit, uint32_t* pulNotificationValue, TickType_t xTicksToWait);
// Waits for a non-zero value; returns it and clears it (xClearCountOnExit)
// or decrements it. 0 on time-out.
uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn, BaseType_t xClearCountOnExit, TickType_t xTicksToWait);
// Clears the pending state; pdTRUE when one was pending.
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear);
// Clears bits of the value and returns the value before.
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear, uint32_t ulBitsToClear);

#define xTaskNotify(xTaskToNotify, ulValue, eAction) \
    xTaskGenericNotify((xTaskToNotify), (tskDEFAULT_INDEX_TO_NOTIFY), (ulValue), (eAction), NULL)
#define xTaskNotifyIndexed(xTaskToNotify, uxIndexToNotify, ulValue, eAction) \
    xTaskGenericNotify((xTaskToNotify), (uxIndexToNotify), (ulValue), (eAction), NULL)
#define xTaskNotifyAndQuery(xTaskToNotify, ulValue, eAction, pulPreviousNotifyValue) \
    xTaskGenericNotify((xTaskToNotify), (tskDEFAULT_INDEX_TO_NOTIFY), (ulValue), (eAction), (pulPreviousNotifyValue))
#define xTaskNotifyAndQueryIndexed(xTaskToNotify, uxIndexToNotify, ulValue, eAction, pulPreviousNotifyValue) \
    xTaskGenericNotify((xTaskToNotify), (uxIndexToNotify), (ulValue), (eAction), (pulPreviousNotifyValue))
#define xTaskNotifyFromISR(xTaskToNotify, ulValue, eAction, pxHigherPriorityTaskWoken) \
    xTaskGenericNotifyFromISR(                                                         \
        (xTaskToNotify), (tskDEFAULT_INDEX_TO_NOTIFY), (ulValue), (eAction), NULL, (pxHigherPriorityTaskWoken))
#define xTaskNotifyIndexedFromISR(xTaskToNotify, uxIndexToNotify, ulValue, eAction, pxHigherPriorityTaskWoken) \
    xTaskGenericNotifyFromISR(                                                                                 \
        (xTaskToNotify), (uxIndexToNotify), (ulValue), (eAction), NULL, (pxHigherPriorityTaskWoken))
#define xTaskNotifyAndQueryFromISR(                                                                \
    xTaskToNotify, ulValue, eAction, pulPreviousNotificationValue, pxHigherPriorityTaskWoken)      \
    xTaskGenericNotifyFromISR((xTaskToNotify), (tskDEFAULT_INDEX_TO_NOTIFY), (ulValue), (eAction), \
        (pulPreviousNotificationValue), (pxHigherPriorityTaskWoken))
#define xTaskNotifyAndQueryIndexedFromISR(                                                                     \
    xTaskToNotify, uxIndexToNotify, ulValue, eAction, pulPreviousNotificationValue, pxHigherPriorityTaskWoken) \
    xTaskGenericNotifyFromISR((xTaskToNotify), (uxIndexToNotify), (ulValue), (eAction),                        \
        (pulPreviousNotificationValue), (pxHigherPriorityTaskWoken))
#define xTaskNotifyWait(ulBitsToClearOnEntry, ulBitsToClearOnExit, pulNotificationValue, xTicksToWait) \
    xTaskGenericNotifyWait(tskDEFAULT_INDEX_TO_NOTIFY, (ulBitsToClearOnEntry), (ulBitsToClearOnExit),  \
        (pulNotificationValue), (xTicksToWait))
#define xTaskNotifyWaitIndexed(                                                                     \
    uxIndexToWaitOn, ulBitsToClearOnEntry, ulBitsToClearOnExit, pulNotificationValue, xTicksToWait) \
    xTaskGenericNotifyWait(                                                                         \
        (uxIndexToWaitOn), (ulBitsToClearOnEntry), (ulBitsToClearOnExit), (pulNotificationValue), (xTicksToWait))
#define xTaskNotifyGive(xTaskToNotify) \
    xTaskGenericNotify((xTaskToNotify), (tskDEFAULT_INDEX_TO_NOTIFY), (0), eIncrement, NULL)
#define xTaskNotifyGiveIndexed(xTaskToNotify, uxIndexToNotify) \
    xTaskGenericNotify((xTaskToNotify), (uxIndexToNotify), (0), eIncrement, NULL)
#define vTaskNotifyGiveFromISR(xTaskToNotify, pxHigherPriorityTaskWoken) \
    vTaskGenericNotifyGiveFromISR((xTaskToNotify), (tskDEFAULT_INDEX_TO_NOTIFY), (pxHigherPriorityTaskWoken))
#define vTaskNotifyGiveIndexedFromISR(xTaskToNotify, uxIndexToNotify, pxHigherPriorityTaskWoken) \
    vTaskGenericNotifyGiveFromISR((xTaskToNotify), (uxIndexToNotify), (pxHigherPriorityTaskWoken))
#define ulTaskNotifyTake(xClearCountOnExit, xTicksToWait) \
    ulTaskGenericNotifyTake((tskDEFAULT_INDEX_TO_NOTIFY), (xClearCountOnExit), (xTicksToWait))
#define ulTaskNotifyTakeIndexed(uxIndexToWaitOn, xClearCountOnExit, xTicksToWait) \
    ulTaskGenericNotifyTake((uxIndexToWaitOn), (xClearCountOnExit), (xTicksToWait))
#define xTaskNotifyStateClear(xTask) xTaskGenericNotifyStateClear((xTask), (tskDEFAULT_INDEX_TO_NOTIFY))
#define xTaskNotifyStateClearIndexed(xTask, uxIndexToClear) xTaskGenericNotifyStateClear((xTask), (uxIndexToClear))
#define ulTaskNotifyValueClear(xTask, ulBitsToClear) \
    ulTaskGenericNotifyValueClear((xTask), (tskDEFAULT_INDEX_TO_NOTIFY), (ulBitsToClear))
#define ulTaskNotifyValueClearIndexed(xTask, uxIndexToClear, ulBitsToClear) \
    ulTaskGenericNotifyValueClear((xTask), (uxIndexToClear), (ulBitsToClear))

// --- time-outs spanning several waits -----------------------------------------------
void vTaskSetTimeOutState(TimeOut_t* pxTimeOut);
// pdTRUE when the time is up; otherwise lowers *pxTicksToWait by the time
// passed and restarts *pxTimeOut from now.
BaseType_t xTaskCheckForTimeOut(TimeOut_t* pxTimeOut, TickType_t* pxTicksToWait);

// --- memory the application gives the kernel's own tasks ------------------------------
// Defined by the application: the idle task's control block and stack
// (configIDLE_TASK_STACK_DEPTH words).
void vApplicationGetIdleTaskMemory(
    StaticTask_t** ppxIdleTaskTCBBuffer, StackType_t** ppxIdleTaskStackBuffer, uint32_t* pulIdleTaskStackSize);

// --- for the port only ----------------------------------------------------------------
// The tick interrupt: advances the tick count, wakes tasks whose time came.
// Returns pdTRUE when a context switch is needed.
BaseType_t xTaskIncrementTick(void);
// Chooses the task to run next (from the context-switch handler, with
// kernel interrupts masked).
void vTaskSwitchContext(void);
// After a tickless sleep: moves the tick count forward by xTicksToJump
// without processing the skipped ticks (never past the next wake-up).
void vTaskStepTick(TickType_t xTicksToJump);
// The number of ticks until the next task wakes (portMAX_DELAY when none
// does), 0 when some task other than idle could run now.
TickType_t xTaskGetExpectedIdleTime(void);
eSleepModeStatus eTaskConfirmSleepModeStatus(void);

// The running task's control block (the first word is the saved stack top).
extern struct tskTaskControlBlock* volatile pxCurrentTCB;

#ifdef __cplusplus
}
#endif
