// Placeholder definitions while the kernel lands: every call is a kernel assert.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "FreeRTOS.h"
#include "task.h"
#include "queue.h"
#include "semphr.h"
#include "event_groups.h"
#include "stream_buffer.h"
#include "timers.h"

// Satisfies the linker for the task, queue, event group, stream buffer and timer interfaces
// without keeping any kernel state: each function reports to the assert handler, and those with a
// result then return a value-initialized one, which is zero or null. The bodies read no argument
// and write through no pointer. This pointer is the only data defined here, and nothing here
// assigns it, so it stays null. The volatile qualifies the pointer itself, not the block it points
// to, so each read loads it afresh.
struct tskTaskControlBlock* volatile pxCurrentTCB = nullptr;
extern "C" {
// C linkage starts above this function and lasts to the end of the file, so the signatures must
// match the headers exactly; a changed parameter type would be a conflicting declaration, not an
// overload. The null handle returned here equals the usual creation failure, so a caller that
// checks its handle stops there. Neither the stack nor the task buffer is touched.
TaskHandle_t xTaskCreateStatic(TaskFunction_t pxTaskCode, const char* pcName, uint32_t ulStackDepth,
                               void* pvParameters, UBaseType_t uxPriority, StackType_t* puxStackBuffer,
                               StaticTask_t* pxTaskBuffer) { bramble_kernel_assert_failed(); return {}; }
void vTaskDelete(TaskHandle_t xTaskToDelete) { bramble_kernel_assert_failed(); }
// Does not block: if the assert handler returns, the caller carries on at once, so a loop paced by
// this call would spin.
void vTaskDelay(TickType_t xTicksToDelay) { bramble_kernel_assert_failed(); }
// Leaves *pxPreviousWakeTime as it was. With a previous wake of 100 and an increment of 10 it
// still holds 100 afterwards, not 110.
BaseType_t xTaskDelayUntil(TickType_t* pxPreviousWakeTime, TickType_t xTimeIncrement) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xTaskAbortDelay(TaskHandle_t xTask) { bramble_kernel_assert_failed(); return {}; }
// Zero is also a valid priority, the lowest one, so the result cannot be told from a real answer.
// The interrupt form below behaves the same way.
UBaseType_t uxTaskPriorityGet(TaskHandle_t xTask) { bramble_kernel_assert_failed(); return {}; }
UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t xTask) { bramble_kernel_assert_failed(); return {}; }
void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority) { bramble_kernel_assert_failed(); }
// Empty braces value-initialize the enum to its zero enumerator, which in FreeRTOS is eRunning.
// The result therefore says nothing about the task passed in.
eTaskState eTaskGetState(TaskHandle_t xTask) { bramble_kernel_assert_failed(); return {}; }
void vTaskSuspend(TaskHandle_t xTaskToSuspend) { bramble_kernel_assert_failed(); }
void vTaskResume(TaskHandle_t xTaskToResume) { bramble_kernel_assert_failed(); }
BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume) { bramble_kernel_assert_failed(); return {}; }
// Control comes back to the caller if the handler returns, so code placed after this call can run,
// as it does when a scheduler cannot start.
void vTaskStartScheduler(void) { bramble_kernel_assert_failed(); }
void vTaskEndScheduler(void) { bramble_kernel_assert_failed(); }
// Keeps no nesting count and holds nothing off, so code between this call and xTaskResumeAll has
// no protection from the pair.
void vTaskSuspendAll(void) { bramble_kernel_assert_failed(); }
BaseType_t xTaskResumeAll(void) { bramble_kernel_assert_failed(); return {}; }
// Zero is taskSCHEDULER_SUSPENDED in FreeRTOS, not the "not started" value, which is 1. A caller
// that compares with taskSCHEDULER_RUNNING takes its other branch.
BaseType_t xTaskGetSchedulerState(void) { bramble_kernel_assert_failed(); return {}; }
TickType_t xTaskGetTickCount(void) { bramble_kernel_assert_failed(); return {}; }
TickType_t xTaskGetTickCountFromISR(void) { bramble_kernel_assert_failed(); return {}; }
UBaseType_t uxTaskGetNumberOfTasks(void) { bramble_kernel_assert_failed(); return {}; }
// The result is a null pointer, not an empty string, so it must be checked before it is printed or
// compared.
char* pcTaskGetName(TaskHandle_t xTaskToQuery) { bramble_kernel_assert_failed(); return {}; }
// Gives null by itself, without reading pxCurrentTCB; setting that variable would not change the
// answer.
TaskHandle_t xTaskGetCurrentTaskHandle(void) { bramble_kernel_assert_failed(); return {}; }
TaskHandle_t xTaskGetIdleTaskHandle(void) { bramble_kernel_assert_failed(); return {}; }
// In FreeRTOS a mark of zero means that no stack was left unused, so a stack monitor would read
// this as an exhausted stack. The second form differs only in its return type.
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask) { bramble_kernel_assert_failed(); return {}; }
configSTACK_DEPTH_TYPE uxTaskGetStackHighWaterMark2(TaskHandle_t xTask) { bramble_kernel_assert_failed(); return {}; }
void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue) { bramble_kernel_assert_failed(); }
// Null is also what an unset slot holds, and the setter above stores nothing, so a set followed by
// a get yields null for any index.
void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex) { bramble_kernel_assert_failed(); return {}; }
// The notify macros of task.h expand to the generic functions, so those calls arrive here too.
// *pulPreviousNotificationValue is not written; a caller that reads it must have initialized it.
BaseType_t xTaskGenericNotify(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify, uint32_t ulValue,
                              eNotifyAction eAction, uint32_t* pulPreviousNotificationValue) { bramble_kernel_assert_failed(); return {}; }
// *pxHigherPriorityTaskWoken keeps the caller's value, so the handler must set it to pdFALSE
// beforehand or its closing yield test reads garbage.
BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify, uint32_t ulValue,
                                     eNotifyAction eAction, uint32_t* pulPreviousNotificationValue,
                                     BaseType_t* pxHigherPriorityTaskWoken) { bramble_kernel_assert_failed(); return {}; }
void vTaskGenericNotifyGiveFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                   BaseType_t* pxHigherPriorityTaskWoken) { bramble_kernel_assert_failed(); }
// Returns pdFALSE at once whatever the timeout, and leaves *pulNotificationValue unwritten, so the
// value is meaningful only after a pdTRUE result.
BaseType_t xTaskGenericNotifyWait(UBaseType_t uxIndexToWaitOn, uint32_t ulBitsToClearOnEntry,
                                  uint32_t ulBitsToClearOnExit, uint32_t* pulNotificationValue,
                                  TickType_t xTicksToWait) { bramble_kernel_assert_failed(); return {}; }
// Zero is the count a take reports when its time runs out, so callers see a timeout without having
// waited.
uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn, BaseType_t xClearCountOnExit, TickType_t xTicksToWait) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear) { bramble_kernel_assert_failed(); return {}; }
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear, uint32_t ulBitsToClear) { bramble_kernel_assert_failed(); return {}; }
void vTaskSetTimeOutState(TimeOut_t* pxTimeOut) { bramble_kernel_assert_failed(); }
// pdFALSE means "not timed out yet", and *pxTicksToWait is not reduced. A loop that ends only on a
// timeout would therefore keep going if the handler returns.
BaseType_t xTaskCheckForTimeOut(TimeOut_t* pxTimeOut, TickType_t* pxTicksToWait) { bramble_kernel_assert_failed(); return {}; }
// The tick count does not advance, and pdFALSE tells the tick interrupt that no context switch is
// due.
BaseType_t xTaskIncrementTick(void) { bramble_kernel_assert_failed(); return {}; }
// Selects no task: pxCurrentTCB is still null afterwards, so a context switch that loads a stack
// pointer through it has no task to restore.
void vTaskSwitchContext(void) { bramble_kernel_assert_failed(); }
void vTaskStepTick(TickType_t xTicksToJump) { bramble_kernel_assert_failed(); }
TickType_t xTaskGetExpectedIdleTime(void) { bramble_kernel_assert_failed(); return {}; }
// The zero enumerator is eAbortSleep in FreeRTOS, so a tickless idle routine that asks here gives
// up the sleep.
eSleepModeStatus eTaskConfirmSleepModeStatus(void) { bramble_kernel_assert_failed(); return {}; }
// Binary semaphores are created through this function as well, by a semphr.h macro, so they too
// get a null handle. Storage and control block stay untouched.
QueueHandle_t xQueueGenericCreateStatic(const UBaseType_t uxQueueLength, const UBaseType_t uxItemSize,
                                        uint8_t* pucQueueStorage, StaticQueue_t* pxStaticQueue,
                                        const uint8_t ucQueueType) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t xNewQueue) { bramble_kernel_assert_failed(); return {}; }
void vQueueDelete(QueueHandle_t xQueue) { bramble_kernel_assert_failed(); }
// Zero equals errQUEUE_FULL, so the caller sees a full queue and still owns its item, as nothing
// was copied. xSemaphoreGive is a macro over this function and reports a failed give in the same
// way.
BaseType_t xQueueGenericSend(QueueHandle_t xQueue, const void* const pvItemToQueue, TickType_t xTicksToWait,
                             const BaseType_t xCopyPosition) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xQueueGenericSendFromISR(QueueHandle_t xQueue, const void* const pvItemToQueue,
                                    BaseType_t* const pxHigherPriorityTaskWoken, const BaseType_t xCopyPosition) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* const pxHigherPriorityTaskWoken) { bramble_kernel_assert_failed(); return {}; }
// pvBuffer is not filled, so its contents may be used only after a pdTRUE result. The peek and
// interrupt forms below follow the same rule.
BaseType_t xQueueReceive(QueueHandle_t xQueue, void* const pvBuffer, TickType_t xTicksToWait) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xQueuePeek(QueueHandle_t xQueue, void* const pvBuffer, TickType_t xTicksToWait) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xQueueReceiveFromISR(QueueHandle_t xQueue, void* const pvBuffer, BaseType_t* const pxHigherPriorityTaskWoken) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xQueuePeekFromISR(QueueHandle_t xQueue, void* const pvBuffer) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait) { bramble_kernel_assert_failed(); return {}; }
// The five queries from here on do not describe one consistent queue: they yield 0 messages, 0
// free spaces, not empty and not full. Code must not derive one answer from another.
UBaseType_t uxQueueMessagesWaiting(const QueueHandle_t xQueue) { bramble_kernel_assert_failed(); return {}; }
UBaseType_t uxQueueMessagesWaitingFromISR(const QueueHandle_t xQueue) { bramble_kernel_assert_failed(); return {}; }
UBaseType_t uxQueueSpacesAvailable(const QueueHandle_t xQueue) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xQueueIsQueueEmptyFromISR(const QueueHandle_t xQueue) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xQueueIsQueueFullFromISR(const QueueHandle_t xQueue) { bramble_kernel_assert_failed(); return {}; }
QueueHandle_t xQueueCreateMutexStatic(const uint8_t ucQueueType, StaticQueue_t* pxStaticQueue) { bramble_kernel_assert_failed(); return {}; }
QueueHandle_t xQueueCreateCountingSemaphoreStatic(const UBaseType_t uxMaxCount, const UBaseType_t uxInitialCount,
                                                  StaticQueue_t* pxStaticQueue) { bramble_kernel_assert_failed(); return {}; }
// Null is also the answer for a mutex that nobody holds, so an ownership check against a real task
// handle fails.
TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore) { bramble_kernel_assert_failed(); return {}; }
TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex) { bramble_kernel_assert_failed(); return {}; }
uint8_t ucQueueGetQueueType(QueueHandle_t xQueue) { bramble_kernel_assert_failed(); return {}; }
// event_groups.cpp defines this function and the other event group functions below under the same
// names, so one program can link only one of the two sets.
EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer) { bramble_kernel_assert_failed(); return {}; }
void vEventGroupDelete(EventGroupHandle_t xEventGroup) { bramble_kernel_assert_failed(); }
// The result has no bits set, so a caller must test for the bits it wanted. Waiting for 0x3 gives
// 0, and 0 & 0x3 is not 0x3, which reads as a timeout.
EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToWaitFor,
                                const BaseType_t xClearOnExit, const BaseType_t xWaitForAllBits,
                                TickType_t xTicksToWait) { bramble_kernel_assert_failed(); return {}; }
EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear) { bramble_kernel_assert_failed(); return {}; }
EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet) { bramble_kernel_assert_failed(); return {}; }
EventBits_t xEventGroupSync(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet,
                            const EventBits_t uxBitsToWaitFor, TickType_t xTicksToWait) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet,
                                     BaseType_t* pxHigherPriorityTaskWoken) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear) { bramble_kernel_assert_failed(); return {}; }
EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup) { bramble_kernel_assert_failed(); return {}; }
// This callback and the next have the signature that xTimerPendFunctionCallFromISR expects, a
// pointer and a 32-bit value, so their parameter types must stay in step with PendedFunction_t.
void vEventGroupSetBitsCallback(void* pvEventGroup, uint32_t ulBitsToSet) { bramble_kernel_assert_failed(); }
void vEventGroupClearBitsCallback(void* pvEventGroup, uint32_t ulBitsToClear) { bramble_kernel_assert_failed(); }
StreamBufferHandle_t xStreamBufferGenericCreateStatic(size_t xBufferSizeBytes, size_t xTriggerLevelBytes,
                                                      BaseType_t xIsMessageBuffer,
                                                      uint8_t* const pucStreamBufferStorageArea,
                                                      StaticStreamBuffer_t* const pxStaticStreamBuffer) { bramble_kernel_assert_failed(); return {}; }
void vStreamBufferDelete(StreamBufferHandle_t xStreamBuffer) { bramble_kernel_assert_failed(); }
// Zero means that no byte was accepted. A loop that advances by the result until all data is sent
// makes no progress.
size_t xStreamBufferSend(StreamBufferHandle_t xStreamBuffer, const void* pvTxData, size_t xDataLengthBytes,
                         TickType_t xTicksToWait) { bramble_kernel_assert_failed(); return {}; }
size_t xStreamBufferSendFromISR(StreamBufferHandle_t xStreamBuffer, const void* pvTxData, size_t xDataLengthBytes,
                                BaseType_t* const pxHigherPriorityTaskWoken) { bramble_kernel_assert_failed(); return {}; }
size_t xStreamBufferReceive(StreamBufferHandle_t xStreamBuffer, void* pvRxData, size_t xBufferLengthBytes,
                            TickType_t xTicksToWait) { bramble_kernel_assert_failed(); return {}; }
size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t xStreamBuffer, void* pvRxData, size_t xBufferLengthBytes,
                                   BaseType_t* const pxHigherPriorityTaskWoken) { bramble_kernel_assert_failed(); return {}; }
size_t xStreamBufferBytesAvailable(StreamBufferHandle_t xStreamBuffer) { bramble_kernel_assert_failed(); return {}; }
size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t xStreamBuffer) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t xStreamBuffer) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xStreamBufferIsFull(StreamBufferHandle_t xStreamBuffer) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xStreamBufferReset(StreamBufferHandle_t xStreamBuffer) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t xStreamBuffer, size_t xTriggerLevel) { bramble_kernel_assert_failed(); return {}; }
TimerHandle_t xTimerCreateStatic(const char* const pcTimerName, const TickType_t xTimerPeriodInTicks,
                                 const UBaseType_t uxAutoReload, void* const pvTimerID,
                                 TimerCallbackFunction_t pxCallbackFunction, StaticTimer_t* pxTimerBuffer) { bramble_kernel_assert_failed(); return {}; }
// The start, stop, reset and change-period macros of timers.h all lead here, and their interrupt
// forms too. pdFAIL means that the command was not queued, so the timer's state is unchanged.
BaseType_t xTimerGenericCommand(TimerHandle_t xTimer, const BaseType_t xCommandID, const TickType_t xOptionalValue,
                                BaseType_t* const pxHigherPriorityTaskWoken, const TickType_t xTicksToWait) { bramble_kernel_assert_failed(); return {}; }
void* pvTimerGetTimerID(const TimerHandle_t xTimer) { bramble_kernel_assert_failed(); return {}; }
void vTimerSetTimerID(TimerHandle_t xTimer, void* pvNewID) { bramble_kernel_assert_failed(); }
BaseType_t xTimerIsTimerActive(TimerHandle_t xTimer) { bramble_kernel_assert_failed(); return {}; }
const char* pcTimerGetName(TimerHandle_t xTimer) { bramble_kernel_assert_failed(); return {}; }
TickType_t xTimerGetPeriod(TimerHandle_t xTimer) { bramble_kernel_assert_failed(); return {}; }
TickType_t xTimerGetExpiryTime(TimerHandle_t xTimer) { bramble_kernel_assert_failed(); return {}; }
void vTimerSetReloadMode(TimerHandle_t xTimer, const BaseType_t xAutoReload) { bramble_kernel_assert_failed(); }
UBaseType_t uxTimerGetReloadMode(TimerHandle_t xTimer) { bramble_kernel_assert_failed(); return {}; }
TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) { bramble_kernel_assert_failed(); return {}; }
BaseType_t xTimerPendFunctionCall(PendedFunction_t xFunctionToPend, void* pvParameter1, uint32_t ulParameter2,
                                  TickType_t xTicksToWait) { bramble_kernel_assert_failed(); return {}; }
// event_groups.cpp hands the interrupt forms of set and clear to this function, so they depend on
// it even though their callbacks are defined elsewhere. pdFAIL tells them that nothing was queued
// and the bits will not change.
BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t xFunctionToPend, void* pvParameter1, uint32_t ulParameter2,
                                         BaseType_t* pxHigherPriorityTaskWoken) { bramble_kernel_assert_failed(); return {}; }
// In FreeRTOS the scheduler start calls this and goes on only after pdPASS, so the zero returned
// here would keep the scheduler from starting.
BaseType_t xTimerCreateTimerTask(void) { bramble_kernel_assert_failed(); return {}; }
}
