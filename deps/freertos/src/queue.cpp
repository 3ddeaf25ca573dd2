// Queues, semaphores and mutexes.
//
// A queue is a ring of `length` items of `item_size` bytes; semaphores and
// mutexes are queues of zero-size items whose count is the semaphore value
// (1 = a free mutex). Waiting senders and receivers stand in two event lists
// ordered by priority. A woken waiter retries from the start, so a task that
// runs first may still take what woke it; the waiter then waits on with the
// time it has left.
#include <string.h>

#include "FreeRTOS.h"
#include "kernel_private.h"
#include "queue.h"
#include "semphr.h"
#include "task.h"

// --- constants ----------------------------------------------------------------------

namespace {
// Written last by init_queue and erased by vQueueDelete, so check() halts a call on a null,
// unfinished or deleted queue before any other field is used.
constexpr uint32_t kQueueMagic = 0x51e0e0a1u;
}

// --- types -----------------------------------------------------------------------------

// Invariants: count <= length (count is the free/held state of a mutex);
// read_index < length; a mutex has a holder exactly when count is 0.
struct QueueDefinition {
    uint8_t* storage;       // length * item_size bytes, null for item size 0
    UBaseType_t read_index; // next item to receive
    UBaseType_t count;      // items waiting
    UBaseType_t length;
    UBaseType_t item_size;
    KernelList waiting_to_send;    // tasks waiting for room
    KernelList waiting_to_receive; // tasks waiting for an item
    TaskHandle_t mutex_holder;     // mutexes only
    UBaseType_t recursive_count;   // recursive mutexes: takes not yet given back
    uint8_t type;                  // queueQUEUE_TYPE_*
    uint32_t magic;                // kQueueMagic while the queue exists
};
typedef QueueDefinition Queue_t;
// init_queue lays a Queue_t over the caller's StaticQueue_t. A field added to the struct must
// still fit, or every queue would run past the memory its caller provided; this stops the build
// instead.
static_assert(sizeof(StaticQueue_t) >= sizeof(Queue_t), "StaticQueue_t must hold a queue");

// --- internal helpers ----------------------------------------------------------------------

namespace {

bool is_mutex(const Queue_t* q) {
    return q->type == queueQUEUE_TYPE_MUTEX || q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

void check(const Queue_t* q) { configASSERT(q && q->magic == kQueueMagic); }

// Copies an item in (or gives a mutex back). Returns true when giving a
// mutex dropped the holder's inherited priority, so a switch is due.
bool copy_in(Queue_t* q, const void* item, BaseType_t position) {
    bool switch_due = false;
    if (q->item_size == 0) {
        if (is_mutex(q)) {
            switch_due = kernel_task_priority_disinherit(q->mutex_holder);
            q->mutex_holder = nullptr;
        }
        q->count = q->count + 1;
        return switch_due;
    }
    UBaseType_t index;
    if (position == queueSEND_TO_FRONT) {
        q->read_index = (q->read_index + q->length - 1) % q->length;
        index = q->read_index;
        q->count = q->count + 1;
    } else if (position == queueOVERWRITE && q->count > 0) {
        index = q->read_index;
    } else {
        index = (q->read_index + q->count) % q->length;
        q->count = q->count + 1;
    }
    // A semaphore's queue holds no item bytes and is given a null item.
    if (q->item_size != 0 && item != nullptr) memcpy(q->storage + index * q->item_size, item, q->item_size);
    return false;
}

// With remove false neither read_index nor count changes, so the same item stays next in line for
// another reader. The callers must have seen count > 0 under the same mask, because nothing here
// stops the count from going below zero.
void copy_out(Queue_t* q, void* buffer, bool remove) {
    if (q->item_size != 0) {
        memcpy(buffer, q->storage + q->read_index * q->item_size, q->item_size);
        if (remove) q->read_index = (q->read_index + 1) % q->length;
    }
    if (remove) q->count = q->count - 1;
}

// Builds the queue in the caller's memory, which must stay valid as long as the queue is used. The
// memset leaves the count at 0 and the holder null, so a mutex or a preset semaphore still needs
// its count set by the caller. The magic comes after the lists are ready.
Queue_t* init_queue(StaticQueue_t* memory, UBaseType_t length, UBaseType_t item_size, uint8_t* storage, uint8_t type) {
    Queue_t* q = reinterpret_cast<Queue_t*>(memory);
    memset(static_cast<void*>(q), 0, sizeof(*q));
    q->storage = storage;
    q->length = length;
    q->item_size = item_size;
    q->type = type;
    kernel_list_init(&q->waiting_to_send);
    kernel_list_init(&q->waiting_to_receive);
    q->magic = kQueueMagic;
    return q;
}

// The time a blocking call has left, counted from its first wait.
struct WaitTime {
    TimeOut_t since;
    bool started = false;

    // True when the call must give up now; otherwise *ticks is what is left.
    bool expired(TickType_t* ticks) {
        // A call that may not wait gives up here without ever reading the clock.
        if (*ticks == 0) return true;
        if (!started) {
            // The first failed attempt only starts the clock, so the caller waits its full time.
            // Later attempts subtract what has passed: with 50 ticks allowed and a fruitless wake
            // after 30, the next wait is for 20.
            vTaskSetTimeOutState(&since);
            started = true;
            return false;
        }
        return xTaskCheckForTimeOut(&since, ticks) != pdFALSE;
    }
};

// Receive, peek and semaphore take share one loop.
BaseType_t receive(Queue_t* q, void* buffer, TickType_t ticks, bool remove) {
    WaitTime wait;
    // Remembers that this call raised the holder's priority, so that a time-out undoes only a
    // raise that it caused itself.
    bool inherited = false;
    for (;;) {
        taskENTER_CRITICAL();
        if (q->count > 0) {
            copy_out(q, buffer, remove);
            // copy_out has just brought the count to 0, so the holder must be set in the same
            // critical section to keep the two in step.
            if (is_mutex(q)) q->mutex_holder = kernel_task_mutex_taken();
            // Removing an item makes room, so a sender may go on. A peek leaves the item in place,
            // so the next waiting receiver is woken instead, as it can be served by the same item.
            KernelList* others = remove ? &q->waiting_to_send : &q->waiting_to_receive;
            if (kernel_task_wake_from_event_list(others)) portYIELD_WITHIN_API();
            taskEXIT_CRITICAL();
            return pdPASS;
        }
        if (wait.expired(&ticks)) {
            if (inherited) {
                // The caller has already left the event list when its wait ends by time-out, so
                // the list head is the best of the tasks still waiting. The holder keeps that
                // priority, or falls to its base when nobody is left.
                kernel_task_priority_disinherit_after_timeout(
                    q->mutex_holder, kernel_task_priority_of_event_list_head(&q->waiting_to_receive));
            }
            taskEXIT_CRITICAL();
            return errQUEUE_EMPTY;
        }
        // Repeated on every round, because another task may have taken the mutex since the last
        // wait and the new holder then needs the raise. The call stands before the || so that it
        // still runs once inherited is true.
        if (is_mutex(q)) inherited = kernel_task_priority_inherit(q->mutex_holder) || inherited;
        // Joining the list happens in the same critical section as the test of the count. An item
        // sent in between could otherwise wake nobody and leave this task asleep beside it.
        kernel_task_wait_on_event_list(&q->waiting_to_receive, ticks);
        taskEXIT_CRITICAL();
    }
}

} // namespace

// --- creation -------------------------------------------------------------------------------

QueueHandle_t xQueueGenericCreateStatic(const UBaseType_t uxQueueLength, const UBaseType_t uxItemSize,
    uint8_t* pucQueueStorage, StaticQueue_t* pxStaticQueue, const uint8_t ucQueueType) {
    if (!pxStaticQueue || uxQueueLength == 0) return nullptr;
    if ((uxItemSize == 0) != (pucQueueStorage == nullptr)) return nullptr;
    return init_queue(pxStaticQueue, uxQueueLength, uxItemSize, pucQueueStorage, ucQueueType);
}

QueueHandle_t xQueueCreateMutexStatic(const uint8_t ucQueueType, StaticQueue_t* pxStaticQueue) {
    if (!pxStaticQueue) return nullptr;
    Queue_t* q = init_queue(pxStaticQueue, 1, 0, nullptr, ucQueueType);
    // A mutex starts free, which is a count of 1 with no holder. The first take brings it to 0.
    q->count = 1;
    return q;
}

QueueHandle_t xQueueCreateCountingSemaphoreStatic(
    const UBaseType_t uxMaxCount, const UBaseType_t uxInitialCount, StaticQueue_t* pxStaticQueue) {
    if (!pxStaticQueue || uxMaxCount == 0 || uxInitialCount > uxMaxCount) return nullptr;
    Queue_t* q = init_queue(pxStaticQueue, uxMaxCount, 0, nullptr, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    q->count = uxInitialCount;
    return q;
}

BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t xNewQueue) {
    check(xQueue);
    taskENTER_CRITICAL();
    xQueue->count = 0;
    xQueue->read_index = 0;
    xQueue->mutex_holder = nullptr;
    if (xNewQueue) {
        kernel_list_init(&xQueue->waiting_to_send);
        kernel_list_init(&xQueue->waiting_to_receive);
    } else {
        // Every waiting sender may find room now, so each is woken (one that
        // finds none waits again for what is left of its time); waiting
        // receivers stay blocked, the queue being empty.
        bool higher = false;
        while (!kernel_list_is_empty(&xQueue->waiting_to_send)) {
            if (kernel_task_wake_from_event_list(&xQueue->waiting_to_send)) higher = true;
        }
        if (higher) portYIELD_WITHIN_API();
    }
    taskEXIT_CRITICAL();
    return pdPASS;
}

void vQueueDelete(QueueHandle_t xQueue) {
    check(xQueue);
    taskENTER_CRITICAL();
    // A task still waiting would be linked into memory that the caller is free to reuse after this
    // call.
    configASSERT(kernel_list_is_empty(&xQueue->waiting_to_send) && kernel_list_is_empty(&xQueue->waiting_to_receive));
    xQueue->magic = 0;
    taskEXIT_CRITICAL();
}

// --- send -------------------------------------------------------------------------------------

BaseType_t xQueueGenericSend(
    QueueHandle_t xQueue, const void* const pvItemToQueue, TickType_t xTicksToWait, const BaseType_t xCopyPosition) {
    check(xQueue);
    configASSERT(pvItemToQueue != nullptr || xQueue->item_size == 0);
    configASSERT(xCopyPosition != queueOVERWRITE || xQueue->length == 1);
    if (is_mutex(xQueue)) {
        // Only the holder may give a mutex back; anyone else is refused
        // rather than corrupting the holder's priority bookkeeping.
        taskENTER_CRITICAL();
        bool holder = xQueue->count == 0 && xQueue->mutex_holder == xTaskGetCurrentTaskHandle();
        taskEXIT_CRITICAL();
        if (!holder) return errQUEUE_FULL;
    }
    WaitTime wait;
    for (;;) {
        taskENTER_CRITICAL();
        if (xQueue->count < xQueue->length || xCopyPosition == queueOVERWRITE) {
            bool switch_due = copy_in(xQueue, pvItemToQueue, xCopyPosition);
            if (kernel_task_wake_from_event_list(&xQueue->waiting_to_receive)) switch_due = true;
            if (switch_due) portYIELD_WITHIN_API();
            taskEXIT_CRITICAL();
            return pdPASS;
        }
        if (wait.expired(&xTicksToWait)) {
            taskEXIT_CRITICAL();
            return errQUEUE_FULL;
        }
        kernel_task_wait_on_event_list(&xQueue->waiting_to_send, xTicksToWait);
        taskEXIT_CRITICAL();
    }
}

BaseType_t xQueueGenericSendFromISR(QueueHandle_t xQueue, const void* const pvItemToQueue,
    BaseType_t* const pxHigherPriorityTaskWoken, const BaseType_t xCopyPosition) {
    check(xQueue);
    configASSERT(pvItemToQueue != nullptr || xQueue->item_size == 0);
    configASSERT(xCopyPosition != queueOVERWRITE || xQueue->length == 1);
    configASSERT(!is_mutex(xQueue));
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    BaseType_t result = errQUEUE_FULL;
    uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    if (xQueue->count < xQueue->length || xCopyPosition == queueOVERWRITE) {
        (void)copy_in(xQueue, pvItemToQueue, xCopyPosition);
        if (kernel_task_wake_from_event_list(&xQueue->waiting_to_receive) && pxHigherPriorityTaskWoken) {
            *pxHigherPriorityTaskWoken = pdTRUE;
        }
        result = pdPASS;
    }
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return result;
}

BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* const pxHigherPriorityTaskWoken) {
    check(xQueue);
    configASSERT(xQueue->item_size == 0);
    // A mutex has a holder that an interrupt cannot be.
    configASSERT(!is_mutex(xQueue));
    // A give is a send of a zero-size item, so it adds 1 to the count and fails once the count has
    // reached the length.
    return xQueueGenericSendFromISR(xQueue, nullptr, pxHigherPriorityTaskWoken, queueSEND_TO_BACK);
}

// --- receive -------------------------------------------------------------------------------------

BaseType_t xQueueReceive(QueueHandle_t xQueue, void* const pvBuffer, TickType_t xTicksToWait) {
    check(xQueue);
    configASSERT(pvBuffer != nullptr || xQueue->item_size == 0);
    return receive(xQueue, pvBuffer, xTicksToWait, true);
}

// Semaphores and mutexes are refused here because they have no item to look at. The shared loop
// therefore never records a mutex holder for a peek.
BaseType_t xQueuePeek(QueueHandle_t xQueue, void* const pvBuffer, TickType_t xTicksToWait) {
    check(xQueue);
    configASSERT(pvBuffer != nullptr && xQueue->item_size != 0);
    return receive(xQueue, pvBuffer, xTicksToWait, false);
}

BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait) {
    check(xQueue);
    configASSERT(xQueue->item_size == 0);
    return receive(xQueue, nullptr, xTicksToWait, true);
}

BaseType_t xQueueReceiveFromISR(
    QueueHandle_t xQueue, void* const pvBuffer, BaseType_t* const pxHigherPriorityTaskWoken) {
    check(xQueue);
    configASSERT(pvBuffer != nullptr || xQueue->item_size == 0);
    configASSERT(!is_mutex(xQueue));
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    BaseType_t result = pdFAIL;
    uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    if (xQueue->count > 0) {
        copy_out(xQueue, pvBuffer, true);
        if (kernel_task_wake_from_event_list(&xQueue->waiting_to_send) && pxHigherPriorityTaskWoken) {
            *pxHigherPriorityTaskWoken = pdTRUE;
        }
        result = pdPASS;
    }
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return result;
}

// Unlike xQueuePeek this wakes no further receiver; it copies the oldest item and changes nothing
// in the queue.
BaseType_t xQueuePeekFromISR(QueueHandle_t xQueue, void* const pvBuffer) {
    check(xQueue);
    configASSERT(pvBuffer != nullptr && xQueue->item_size != 0);
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    BaseType_t result = pdFAIL;
    uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    if (xQueue->count > 0) {
        copy_out(xQueue, pvBuffer, false);
        result = pdPASS;
    }
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return result;
}

// --- state -----------------------------------------------------------------------------------------

UBaseType_t uxQueueMessagesWaiting(const QueueHandle_t xQueue) {
    check(xQueue);
    taskENTER_CRITICAL();
    UBaseType_t n = xQueue->count;
    taskEXIT_CRITICAL();
    return n;
}

UBaseType_t uxQueueMessagesWaitingFromISR(const QueueHandle_t xQueue) {
    check(xQueue);
    return xQueue->count;
}

UBaseType_t uxQueueSpacesAvailable(const QueueHandle_t xQueue) {
    check(xQueue);
    taskENTER_CRITICAL();
    UBaseType_t n = xQueue->length - xQueue->count;
    taskEXIT_CRITICAL();
    return n;
}

BaseType_t xQueueIsQueueEmptyFromISR(const QueueHandle_t xQueue) {
    check(xQueue);
    return xQueue->count == 0 ? pdTRUE : pdFALSE;
}

// The length never changes after creation, so only the count can move while this compares the two.
BaseType_t xQueueIsQueueFullFromISR(const QueueHandle_t xQueue) {
    check(xQueue);
    return xQueue->count == xQueue->length ? pdTRUE : pdFALSE;
}

uint8_t ucQueueGetQueueType(QueueHandle_t xQueue) {
    check(xQueue);
    return xQueue->type;
}

// --- mutexes ----------------------------------------------------------------------------------------

TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore) {
    check(xSemaphore);
    taskENTER_CRITICAL();
    // Anything but a mutex reports no holder, and so does a free mutex. The answer about another
    // task can be out of date on return; only whether the caller itself is the holder stays
    // reliable.
    TaskHandle_t holder = is_mutex(xSemaphore) ? xSemaphore->mutex_holder : nullptr;
    taskEXIT_CRITICAL();
    return holder;
}

TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore) {
    check(xSemaphore);
    return is_mutex(xSemaphore) ? xSemaphore->mutex_holder : nullptr;
}

BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait) {
    check(xMutex);
    configASSERT(xMutex->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    if (xQueueGetMutexHolder(xMutex) == xTaskGetCurrentTaskHandle()) {
        // No critical section is needed, because only the holder changes this count. Nested takes
        // never block and leave the queue's own count at 0.
        xMutex->recursive_count++;
        return pdPASS;
    }
    BaseType_t result = xQueueSemaphoreTake(xMutex, xTicksToWait);
    if (result == pdPASS) xMutex->recursive_count++;
    return result;
}

// Each call undoes one take, and the mutex is freed by the last: after two takes the count goes 2,
// 1, 0. A task that is not the holder gets pdFAIL and changes nothing.
BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex) {
    check(xMutex);
    configASSERT(xMutex->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    if (xQueueGetMutexHolder(xMutex) != xTaskGetCurrentTaskHandle()) return pdFAIL;
    xMutex->recursive_count--;
    // The recursive count must reach 0 before the mutex is given. The send may switch at once to a
    // waiter, which starts its own count from there.
    if (xMutex->recursive_count == 0) (void)xQueueGenericSend(xMutex, nullptr, 0, queueSEND_TO_BACK);
    return pdPASS;
}
