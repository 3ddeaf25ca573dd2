// Tasks and the scheduler: ready lists, delayed lists, the tick, task
// notifications, thread-local pointers and the idle task.
//
// Rule: every change to the lists happens with kernel interrupts masked
// (taskENTER_CRITICAL, or the saved mask in the FromISR forms). A switch
// requested inside a critical section happens when the section ends, as on
// the processor, where PendSV is masked until then.
//
// Ticks are counted in 64 bits inside the kernel, so wake times never wrap;
// the interface shows the low 32 bits, as TickType_t.
#include <string.h>

#include "FreeRTOS.h"
#include "kernel_private.h"
#include "task.h"
#include "timers.h"

// --- constants -------------------------------------------------------------------

namespace {

// Set once the control block is filled in and zeroed by vTaskDelete; eTaskGetState reports any
// other value as eDeleted.
constexpr uint32_t kTaskMagic = 0x7a5c0b1eu; // marks a live control block
// The whole stack is filled with this byte on creation, so the untouched part can be measured
// later.
constexpr uint8_t kStackFillByte = 0xa5;

// State of one notification slot. Only a notification that finds NotifyWaiting moves the task to
// the ready list; one that finds another state is just recorded, and the next wait returns without
// blocking.
enum NotifyState : uint8_t {
    NotifyNotWaiting = 0,
    NotifyWaiting = 1,
    NotifyReceived = 2,
};

} // namespace

// --- types -----------------------------------------------------------------------

// Invariants: a live task's state item is in exactly one of the ready lists,
// the delayed list, the blocked-forever list or the suspended list (or in
// none while it runs after deleting itself); its event item is in at most one
// event list or the pending-ready list. uxPriority >= uxBasePriority.
struct tskTaskControlBlock {
    volatile StackType_t* pxTopOfStack; // first: the port's saved context
    // While the scheduler is suspended, a woken task keeps this item in its old list until
    // xTaskResumeAll moves it.
    KernelListItem xStateListItem;      // ready, delayed, blocked or suspended
    KernelListItem xEventListItem;      // waiting on an object (value: 32 - priority)
    UBaseType_t uxPriority;             // current priority (raised by inheritance)
    UBaseType_t uxBasePriority;         // priority set by the application
    // An inherited priority is dropped on giving back only when this count reaches 0.
    UBaseType_t uxMutexesHeld;          // mutexes held now
    StackType_t* pxStack;               // lowest address of the stack
    uint32_t ulStackDepth;              // in words
    char pcTaskName[configMAX_TASK_NAME_LEN];
    void* pvThreadLocalStoragePointers[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    uint32_t ulNotifiedValue[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint8_t ucNotifyState[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    // Cleared when the task blocks again, or when xTaskCheckForTimeOut reports it as an expired
    // wait.
    uint8_t ucDelayAborted;    // woken by xTaskAbortDelay
    // While set, a priority change must not overwrite the event item's value;
    // kernel_task_take_event_item_value clears it.
    uint8_t ucEventValueInUse; // the event item value holds event bits
    uint32_t ulMagic;          // kTaskMagic while the task exists
};
typedef tskTaskControlBlock TCB_t;
// xTaskCreateStatic builds the control block directly in the caller's StaticTask_t.
static_assert(sizeof(StaticTask_t) >= sizeof(TCB_t), "StaticTask_t must hold a control block");

// --- state -----------------------------------------------------------------------

struct tskTaskControlBlock* volatile pxCurrentTCB = nullptr;

namespace {

KernelList ready_lists[configMAX_PRIORITIES];
KernelList delayed_list;         // sorted by wake tick
KernelList blocked_forever_list; // waiting without time-out
KernelList suspended_list;       // vTaskSuspend
KernelList pending_ready_list;   // woken while the scheduler was suspended (event items)
bool lists_ready = false;

uint64_t tick_count = 0;
// Wake tick of the delayed list's head, or UINT64_MAX when the list is empty. It lets a tick with
// nothing to wake skip the list, so code that removes a task from the delayed list must call
// reset_next_unblock.
uint64_t next_unblock_tick = UINT64_MAX;
// An upper bound, not an exact value: add_to_ready raises it, and only vTaskSwitchContext lowers
// it, after searching down past empty lists.
UBaseType_t top_ready_priority = tskIDLE_PRIORITY;
UBaseType_t number_of_tasks = 0;
bool scheduler_running = false;
// Nesting depth of vTaskSuspendAll; switches and tick processing resume when it is back at 0.
UBaseType_t scheduler_suspended = 0;
// Ticks that arrived while the scheduler was suspended; xTaskResumeAll replays them one by one.
TickType_t pended_ticks = 0;
// A switch is owed. It survives until vTaskSwitchContext really switches, and makes the next tick
// ask for one.
bool yield_pending = false;
TaskHandle_t idle_task = nullptr;

// --- internal helpers ------------------------------------------------------------

void init_lists() {
    // Runs on the first task creation. Initialising again would empty the lists under the tasks
    // already in them.
    if (lists_ready) return;
    for (auto& l : ready_lists) kernel_list_init(&l);
    kernel_list_init(&delayed_list);
    kernel_list_init(&blocked_forever_list);
    kernel_list_init(&suspended_list);
    kernel_list_init(&pending_ready_list);
    lists_ready = true;
}

// A null handle means the calling task. The result is still null before the first task exists.
TCB_t* tcb_or_current(TaskHandle_t t) { return t ? t : pxCurrentTCB; }

// Event lists sort in ascending order, so the priority is inverted to put the highest first. With
// 32 priorities, priority 10 gives 22 and stands ahead of priority 5 with 27.
uint64_t event_value_for(UBaseType_t priority) { return (uint64_t)configMAX_PRIORITIES - priority; }

// The state item must not be in a list at this point. Inserting before the cursor gives the task
// its turn after the others of its priority.
void add_to_ready(TCB_t* t) {
    if (t->uxPriority > top_ready_priority) top_ready_priority = t->uxPriority;
    kernel_list_insert_end(&ready_lists[t->uxPriority], &t->xStateListItem);
}

void reset_next_unblock() {
    KernelListItem* head = kernel_list_head(&delayed_list);
    next_unblock_tick = head ? head->value : UINT64_MAX;
}

// Takes the running task off the ready list and blocks it for `ticks`.
void block_current(TickType_t ticks, bool can_block_forever) {
    // Runs inside the caller's critical section. The yield at the end is only a request, so the
    // lists are consistent before another task runs.
    TCB_t* t = pxCurrentTCB;
    t->ucDelayAborted = 0;
    kernel_list_remove(&t->xStateListItem);
    if (ticks == portMAX_DELAY && can_block_forever) {
        kernel_list_insert_end(&blocked_forever_list, &t->xStateListItem);
    } else {
        // The sum is 64 bits wide and does not wrap: at tick 1000, a wait of 50 sorts under 1050.
        // With can_block_forever false, portMAX_DELAY is taken as a very long but finite wait.
        t->xStateListItem.value = tick_count + ticks;
        kernel_list_insert_sorted(&delayed_list, &t->xStateListItem);
        // Inserting can only bring the next wake nearer, so a comparison is enough here.
        if (t->xStateListItem.value < next_unblock_tick) next_unblock_tick = t->xStateListItem.value;
    }
    portYIELD_WITHIN_API();
}

// Moves a woken task from wherever it waits to the ready list. Returns true
// when it should preempt the running task.
bool make_ready(TCB_t* t) {
    // Does not refresh next_unblock_tick; callers whose task may come from the delayed list do
    // that afterwards. The event item is not touched either.
    kernel_list_remove(&t->xStateListItem);
    add_to_ready(t);
    return pxCurrentTCB == nullptr || t->uxPriority > pxCurrentTCB->uxPriority;
}

// Ends a wait on an event list or a notification. Leaving the event list first frees the event
// item, which the pending-ready list needs when the scheduler is suspended.
bool wake_task(TCB_t* t) {
    kernel_list_remove(&t->xEventListItem);
    if (scheduler_suspended) {
        // The state lists may be in use by the suspended code: park the task
        // until the scheduler resumes.
        kernel_list_insert_end(&pending_ready_list, &t->xEventListItem);
        bool higher = t->uxPriority > pxCurrentTCB->uxPriority;
        // Remembered so that xTaskResumeAll requests the switch once the scheduler runs again.
        if (higher) yield_pending = true;
        return higher;
    }
    bool higher = make_ready(t);
    reset_next_unblock();
    // Also recorded here so that the switch still comes with the next tick when an interrupt
    // handler ignores the returned value.
    if (higher) yield_pending = true;
    return higher;
}

bool is_blocked(const TCB_t* t) {
    return t->xStateListItem.container == &delayed_list || t->xStateListItem.container == &blocked_forever_list;
}

// Changes the current priority and, for a ready task, moves it to the matching ready list. A
// blocked or suspended task keeps its place and uses the new priority when it becomes ready.
void set_priority_in_place(TCB_t* t, UBaseType_t priority) {
    // Must be tested before uxPriority changes, because the old priority selects the list to
    // compare with.
    bool ready = t->xStateListItem.container == &ready_lists[t->uxPriority];
    if (ready) kernel_list_remove(&t->xStateListItem);
    t->uxPriority = priority;
    if (!t->ucEventValueInUse && t->xEventListItem.container == nullptr) {
        t->xEventListItem.value = event_value_for(priority);
    }
    if (ready) add_to_ready(t);
}

#ifndef portSTACK_HIGH_WATER_MARK
// Counts fill bytes from the lowest address, the end the stack reaches last, and rounds down to
// whole words: with 4-byte words, 402 untouched bytes give 100.
UBaseType_t stack_painted_words(const TCB_t* t) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(t->pxStack);
    const uint8_t* end = p + (size_t)t->ulStackDepth * sizeof(StackType_t);
    size_t n = 0;
    while (p + n < end && p[n] == kStackFillByte) n++;
    return (UBaseType_t)(n / sizeof(StackType_t));
}
#endif

void idle_task_body(void*);

} // namespace

// --- kernel-internal interface ------------------------------------------------------

uint64_t kernel_tick_now() { return tick_count; }

bool kernel_scheduler_is_running() { return scheduler_running; }

void kernel_task_yield_pending() { yield_pending = true; }

void kernel_task_wait_on_event_list(KernelList* event_list, TickType_t ticks) {
    portASSERT_IF_CRITICAL_NESTED();
    // Blocking needs a switch, and vTaskSwitchContext refuses to switch while the scheduler is
    // suspended; the task would run on although it is in no ready list.
    configASSERT(scheduler_running && scheduler_suspended == 0);
    kernel_list_insert_sorted(event_list, &pxCurrentTCB->xEventListItem);
    block_current(ticks, true);
}

void kernel_task_wait_on_unordered_event_list(KernelList* event_list, uint64_t item_value, TickType_t ticks) {
    portASSERT_IF_CRITICAL_NESTED();
    configASSERT(scheduler_running && scheduler_suspended == 0);
    // The value replaces the priority key, so the item is appended instead of sorted. The flag
    // protects it until the task collects it with kernel_task_take_event_item_value.
    pxCurrentTCB->xEventListItem.value = item_value;
    pxCurrentTCB->ucEventValueInUse = 1;
    kernel_list_insert_end(event_list, &pxCurrentTCB->xEventListItem);
    block_current(ticks, true);
}

void kernel_task_block_current(TickType_t ticks) {
    portASSERT_IF_CRITICAL_NESTED();
    configASSERT(scheduler_running && scheduler_suspended == 0);
    block_current(ticks, true);
}

// The head is the waiter with the highest priority, or the longest waiting among equals, as long
// as the list was filled in sorted order.
bool kernel_task_wake_from_event_list(KernelList* event_list) {
    TCB_t* t = static_cast<TCB_t*>(kernel_list_head_owner(event_list));
    if (!t) return false;
    return wake_task(t);
}

bool kernel_task_wake_event_item(KernelListItem* item, uint64_t item_value) {
    // The woken task reads this value back from its own event item, so it must be stored before
    // the task can run.
    item->value = item_value;
    return wake_task(static_cast<TCB_t*>(item->owner));
}

// Puts the priority key back after reading, since the next wait on a sorted event list relies on
// it.
uint64_t kernel_task_take_event_item_value() {
    TCB_t* t = pxCurrentTCB;
    uint64_t v = t->xEventListItem.value;
    t->ucEventValueInUse = 0;
    t->xEventListItem.value = event_value_for(t->uxPriority);
    return v;
}

// An empty list yields the idle priority, which never raises the target in
// kernel_task_priority_disinherit_after_timeout.
UBaseType_t kernel_task_priority_of_event_list_head(KernelList* event_list) {
    TCB_t* t = static_cast<TCB_t*>(kernel_list_head_owner(event_list));
    return t ? t->uxPriority : tskIDLE_PRIORITY;
}

// Before any task exists there is nobody to count for, and the mutex gets a null holder.
TaskHandle_t kernel_task_mutex_taken() {
    if (pxCurrentTCB) pxCurrentTCB->uxMutexesHeld++;
    return pxCurrentTCB;
}

bool kernel_task_priority_inherit(TaskHandle_t holder) {
    // A holder at or above the waiter's priority needs no raise. The base priority stays
    // unchanged, which is how the inheritance can be undone later.
    if (!holder || holder->uxPriority >= pxCurrentTCB->uxPriority) return false;
    set_priority_in_place(holder, pxCurrentTCB->uxPriority);
    return true;
}

bool kernel_task_priority_disinherit(TaskHandle_t holder) {
    if (!holder) return false;
    configASSERT(holder->uxMutexesHeld > 0);
    holder->uxMutexesHeld--;
    // With other mutexes still held the raised priority stays, since a waiter on one of those may
    // have caused it.
    if (holder->uxPriority == holder->uxBasePriority || holder->uxMutexesHeld != 0) return false;
    set_priority_in_place(holder, holder->uxBasePriority);
    // The holder gave up an inherited priority, so a waiter now outranks it.
    return true;
}

void kernel_task_priority_disinherit_after_timeout(TaskHandle_t holder, UBaseType_t highest_waiting_priority) {
    if (!holder) return;
    // The target is the larger of the base priority and the best remaining waiter: with base 2 and
    // waiters left at 4, a holder raised to 7 drops to 4.
    UBaseType_t target = holder->uxBasePriority;
    if (highest_waiting_priority > target) target = highest_waiting_priority;
    // With several mutexes held the inherited priority may stem from another
    // one: keep it until that one is given back.
    if (holder->uxPriority != target && holder->uxMutexesHeld == 1) {
        set_priority_in_place(holder, target);
    }
}

// --- creation and deletion ------------------------------------------------------------

TaskHandle_t xTaskCreateStatic(TaskFunction_t pxTaskCode, const char* pcName, uint32_t ulStackDepth, void* pvParameters,
    UBaseType_t uxPriority, StackType_t* puxStackBuffer, StaticTask_t* pxTaskBuffer) {
    // Nothing has been written yet at this point, so a refused call leaves the caller's memory
    // untouched.
    if (!pxTaskCode || !puxStackBuffer || !pxTaskBuffer || ulStackDepth == 0) return nullptr;
    // Too high a priority is lowered to the top level instead of being refused, as it would index
    // past ready_lists.
    if (uxPriority >= (UBaseType_t)configMAX_PRIORITIES) uxPriority = configMAX_PRIORITIES - 1;

    TCB_t* t = reinterpret_cast<TCB_t*>(pxTaskBuffer);
    memset(static_cast<void*>(t), 0, sizeof(*t));
    memset(puxStackBuffer, kStackFillByte, (size_t)ulStackDepth * sizeof(StackType_t));
    t->pxStack = puxStackBuffer;
    t->ulStackDepth = ulStackDepth;
    if (pcName) {
        // Copies at most one character less than the field; the memset above has already placed
        // the terminating zero.
        strncpy(t->pcTaskName, pcName, configMAX_TASK_NAME_LEN - 1);
    }
    t->uxPriority = uxPriority;
    t->uxBasePriority = uxPriority;
    kernel_list_item_init(&t->xStateListItem, t);
    kernel_list_item_init(&t->xEventListItem, t);
    t->xEventListItem.value = event_value_for(uxPriority);

    // Starts at the last word and rounds down to the port's alignment, so the initial stack
    // pointer stays inside the buffer.
    StackType_t* top = puxStackBuffer + (ulStackDepth - 1);
    top = reinterpret_cast<StackType_t*>(reinterpret_cast<uintptr_t>(top) & ~(uintptr_t)(portBYTE_ALIGNMENT - 1));
#if portHAS_STACK_OVERFLOW_CHECKING
    t->pxTopOfStack = pxPortInitialiseStack(top, puxStackBuffer, pxTaskCode, pvParameters);
#else
    t->pxTopOfStack = pxPortInitialiseStack(top, pxTaskCode, pvParameters);
#endif
    // From here on the block counts as live; it is complete before the critical section below
    // makes it visible in the lists.
    t->ulMagic = kTaskMagic;

    taskENTER_CRITICAL();
    init_lists();
    number_of_tasks++;
    if (pxCurrentTCB == nullptr) {
        pxCurrentTCB = t;
    } else if (!scheduler_running && pxCurrentTCB->uxPriority <= t->uxPriority) {
        pxCurrentTCB = t;
    }
    traceTASK_CREATE(t);
    add_to_ready(t);
    if (scheduler_running && t->uxPriority > pxCurrentTCB->uxPriority) portYIELD_WITHIN_API();
    taskEXIT_CRITICAL();
    return t;
}

// A null handle deletes the calling task. No memory is freed, as control block and stack belong to
// the creator.
void vTaskDelete(TaskHandle_t xTaskToDelete) {
    taskENTER_CRITICAL();
    TCB_t* t = tcb_or_current(xTaskToDelete);
    configASSERT(t && t->ulMagic == kTaskMagic);
    kernel_list_remove(&t->xStateListItem);
    kernel_list_remove(&t->xEventListItem);
    // The task may have been the next one to wake.
    reset_next_unblock();
    t->ulMagic = 0;
    number_of_tasks--;
    traceTASK_DELETE(t);
    portTASK_DELETED(t);
    // A running task that deletes itself is now in no ready list, so the switch requested here
    // leaves it for good.
    if (t == pxCurrentTCB && scheduler_running) {
        configASSERT(scheduler_suspended == 0);
        portYIELD_WITHIN_API();
    }
    taskEXIT_CRITICAL();
}

// --- control ----------------------------------------------------------------------------

void vTaskDelay(TickType_t xTicksToDelay) {
    // No wait, but tasks of the same priority get a turn.
    if (xTicksToDelay == 0) {
        portYIELD();
        return;
    }
    taskENTER_CRITICAL();
    portASSERT_IF_CRITICAL_NESTED();
    configASSERT(scheduler_running && scheduler_suspended == 0);
    // A delay always ends, even one of portMAX_DELAY ticks.
    block_current(xTicksToDelay, false);
    taskEXIT_CRITICAL();
}

// Keeps a fixed period by counting from the previous wake time, not from now. With previous 100,
// increment 10 and now 104, it blocks for 6 ticks until 110. At now 115 the time has passed: it
// stores 110, does not block and returns pdFALSE, so the next call aims at 120.
BaseType_t xTaskDelayUntil(TickType_t* pxPreviousWakeTime, TickType_t xTimeIncrement) {
    configASSERT(pxPreviousWakeTime && xTimeIncrement > 0);
    BaseType_t delayed = pdFALSE;
    taskENTER_CRITICAL();
    TickType_t now = (TickType_t)tick_count;
    TickType_t wake = *pxPreviousWakeTime + xTimeIncrement;
    // Wrap-safe: the wake time lies ahead when it is nearer than the time
    // already spent since the previous wake.
    TickType_t since_previous = now - *pxPreviousWakeTime;
    *pxPreviousWakeTime = wake;
    if (since_previous < xTimeIncrement) {
        configASSERT(scheduler_running && scheduler_suspended == 0);
        block_current(wake - now, false);
        delayed = pdTRUE;
    }
    taskEXIT_CRITICAL();
    // Without a block, the task still offers the processor to others of its priority.
    if (!delayed) portYIELD();
    return delayed;
}

// Ends a delay or a wait early, whatever it waits for. A task that is not blocked, suspended ones
// included, gives pdFAIL.
BaseType_t xTaskAbortDelay(TaskHandle_t xTask) {
    BaseType_t result = pdFAIL;
    taskENTER_CRITICAL();
    if (xTask && is_blocked(xTask)) {
        kernel_list_remove(&xTask->xEventListItem);
        // Makes the task's next xTaskCheckForTimeOut report expiry, so an aborted queue wait gives
        // up instead of waiting again.
        xTask->ucDelayAborted = 1;
        for (auto& s : xTask->ucNotifyState) {
            // A slot left in the waiting state would make a later notification treat the task as
            // blocked on it.
            if (s == NotifyWaiting) s = NotifyNotWaiting;
        }
        if (make_ready(xTask)) portYIELD_WITHIN_API();
        reset_next_unblock();
        result = pdPASS;
    }
    taskEXIT_CRITICAL();
    return result;
}

UBaseType_t uxTaskPriorityGet(TaskHandle_t xTask) {
    taskENTER_CRITICAL();
    UBaseType_t p = tcb_or_current(xTask)->uxPriority;
    taskEXIT_CRITICAL();
    return p;
}

UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t xTask) {
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    UBaseType_t p = tcb_or_current(xTask)->uxPriority;
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return p;
}

// Sets the base priority. An inherited priority stays in force unless the new one is higher: for
// base 2 raised to 6, setting 4 changes only the base, while setting 8 changes both.
void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority) {
    if (uxNewPriority >= (UBaseType_t)configMAX_PRIORITIES) uxNewPriority = configMAX_PRIORITIES - 1;
    taskENTER_CRITICAL();
    TCB_t* t = tcb_or_current(xTask);
    UBaseType_t old = t->uxPriority;
    bool inherited = t->uxPriority != t->uxBasePriority;
    t->uxBasePriority = uxNewPriority;
    // While it holds an inherited priority a task only ever goes up.
    if (!inherited || uxNewPriority > t->uxPriority) set_priority_in_place(t, uxNewPriority);
    if (scheduler_running) {
        // A switch is due only when a ready task now outranks the caller, or when the caller
        // lowered itself and another may outrank it. Raising a blocked task changes nothing yet.
        bool raise_other = t != pxCurrentTCB && t->uxPriority > pxCurrentTCB->uxPriority &&
                           t->xStateListItem.container == &ready_lists[t->uxPriority];
        bool lower_self = t == pxCurrentTCB && t->uxPriority < old;
        if (raise_other || lower_self) portYIELD_WITHIN_API();
    }
    taskEXIT_CRITICAL();
}

eTaskState eTaskGetState(TaskHandle_t xTask) {
    if (!xTask) return eInvalid;
    eTaskState s;
    taskENTER_CRITICAL();
    // The magic is tested as well, because pxCurrentTCB still points at a task that has just
    // deleted itself.
    if (xTask == pxCurrentTCB && xTask->ulMagic == kTaskMagic) {
        s = eRunning;
    } else if (xTask->ulMagic != kTaskMagic) {
        s = eDeleted;
    } else if (xTask->xStateListItem.container == &suspended_list) {
        s = eSuspended;
    } else if (xTask->xStateListItem.container == &blocked_forever_list) {
        // Waiting on an object without time-out is a block; waiting on
        // nothing without time-out looks like a suspension.
        bool on_object = xTask->xEventListItem.container != nullptr;
        bool on_notify = false;
        for (auto st : xTask->ucNotifyState) on_notify = on_notify || st == NotifyWaiting;
        // So a task blocked without time-out on an event list or a notification reads as eBlocked,
        // and one with neither as eSuspended.
        s = (on_object || on_notify) ? eBlocked : eSuspended;
    } else if (xTask->xStateListItem.container == &delayed_list) {
        s = eBlocked;
    } else {
        s = eReady;
    }
    taskEXIT_CRITICAL();
    return s;
}

// Takes the task out of any wait: it leaves its event list, and waiting notification slots are
// reset. Once resumed, its blocking call goes on as after a wake and finds out for itself whether
// it got anything.
void vTaskSuspend(TaskHandle_t xTaskToSuspend) {
    taskENTER_CRITICAL();
    TCB_t* t = tcb_or_current(xTaskToSuspend);
    kernel_list_remove(&t->xStateListItem);
    kernel_list_remove(&t->xEventListItem);
    for (auto& s : t->ucNotifyState) {
        if (s == NotifyWaiting) s = NotifyNotWaiting;
    }
    kernel_list_insert_end(&suspended_list, &t->xStateListItem);
    // The task may have come from the delayed list, possibly as its head.
    reset_next_unblock();
    if (t == pxCurrentTCB && scheduler_running) {
        configASSERT(scheduler_suspended == 0);
        portYIELD_WITHIN_API();
    }
    taskEXIT_CRITICAL();
}

void vTaskResume(TaskHandle_t xTaskToResume) {
    // The running task cannot be suspended, so there is nothing to resume.
    if (!xTaskToResume || xTaskToResume == pxCurrentTCB) return;
    taskENTER_CRITICAL();
    // Only a task in the suspended list is moved; one blocked without time-out sits in
    // blocked_forever_list and is left waiting.
    if (xTaskToResume->xStateListItem.container == &suspended_list) {
        if (make_ready(xTaskToResume) && scheduler_running) portYIELD_WITHIN_API();
    }
    taskEXIT_CRITICAL();
}

BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume) {
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    BaseType_t yield = pdFALSE;
    uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    if (xTaskToResume && xTaskToResume->xStateListItem.container == &suspended_list) {
        if (scheduler_suspended) {
            kernel_list_insert_end(&pending_ready_list, &xTaskToResume->xEventListItem);
        } else if (make_ready(xTaskToResume)) {
            yield = pdTRUE;
            yield_pending = true;
        }
    }
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return yield;
}

// --- scheduler ----------------------------------------------------------------------------

void vTaskStartScheduler(void) {
    StaticTask_t* idle_tcb = nullptr;
    StackType_t* idle_stack = nullptr;
    uint32_t idle_depth = 0;
    vApplicationGetIdleTaskMemory(&idle_tcb, &idle_stack, &idle_depth);
    idle_task = xTaskCreateStatic(
        idle_task_body, configIDLE_TASK_NAME, idle_depth, nullptr, tskIDLE_PRIORITY, idle_stack, idle_tcb);
    configASSERT(idle_task != nullptr);
#if configUSE_TIMERS
    BaseType_t timers = xTimerCreateTimerTask();
    configASSERT(timers == pdPASS);
#endif
    // Keeps the tick interrupt out while the counters get their starting values.
    portDISABLE_INTERRUPTS();
    next_unblock_tick = UINT64_MAX;
    reset_next_unblock();
    scheduler_running = true;
    tick_count = 0;
    // Does not return while the scheduler runs.
    xPortStartScheduler();
}

void vTaskEndScheduler(void) {
    portDISABLE_INTERRUPTS();
    scheduler_running = false;
    vPortEndScheduler();
}

// Calls nest, and each needs its own xTaskResumeAll. Interrupts still run, but ticks are only
// counted and woken tasks are parked. The caller must not block in between.
void vTaskSuspendAll(void) {
    scheduler_suspended = scheduler_suspended + 1;
    portMEMORY_BARRIER();
}

// Only the outermost call does the deferred work, and it does so in order: parked tasks become
// ready, missed ticks are replayed, then one switch is requested if any of this called for it.
// pdTRUE means that the switch was requested here.
BaseType_t xTaskResumeAll(void) {
    BaseType_t switched = pdFALSE;
    taskENTER_CRITICAL();
    configASSERT(scheduler_suspended > 0);
    scheduler_suspended = scheduler_suspended - 1;
    if (scheduler_suspended == 0 && number_of_tasks > 0) {
        while (!kernel_list_is_empty(&pending_ready_list)) {
            TCB_t* t = static_cast<TCB_t*>(kernel_list_head_owner(&pending_ready_list));
            // The event item must leave the pending-ready list first; make_ready moves only the
            // state item, which still sits in the list the task waited in.
            kernel_list_remove(&t->xEventListItem);
            if (make_ready(t)) yield_pending = true;
        }
        reset_next_unblock();
        TickType_t pended = pended_ticks;
        // Replaying ticks singly wakes each delayed task as if the ticks had come on time: with 3
        // pended at tick 500, the wake times 501 to 503 are handled in order. It works because
        // scheduler_suspended is already 0.
        while (pended > 0) {
            if (xTaskIncrementTick()) yield_pending = true;
            pended--;
        }
        pended_ticks = 0;
        if (yield_pending && scheduler_running) {
            switched = pdTRUE;
            portYIELD_WITHIN_API();
        }
    }
    taskEXIT_CRITICAL();
    return switched;
}

BaseType_t xTaskGetSchedulerState(void) {
    if (!scheduler_running) return taskSCHEDULER_NOT_STARTED;
    return scheduler_suspended ? taskSCHEDULER_SUSPENDED : taskSCHEDULER_RUNNING;
}

// Advances time by one tick and wakes all tasks that are due. Returns pdTRUE when the caller
// should request a switch; it does not switch itself.
BaseType_t xTaskIncrementTick(void) {
    if (scheduler_suspended) {
        pended_ticks = pended_ticks + 1;
        return pdFALSE;
    }
    bool switch_needed = false;
    uint64_t now = tick_count + 1;
    tick_count = now;
    traceTASK_INCREMENT_TICK((TickType_t)now);
    // Several tasks can be due on one tick, so the loop runs until the head of the sorted list
    // lies in the future.
    while (next_unblock_tick <= now) {
        KernelListItem* head = kernel_list_head(&delayed_list);
        if (!head || head->value > now) break;
        TCB_t* t = static_cast<TCB_t*>(head->owner);
        // The wait has timed out: leaving the event list keeps a later send or give from waking a
        // task that no longer waits there.
        kernel_list_remove(&t->xEventListItem);
        if (make_ready(t)) switch_needed = true;
        reset_next_unblock();
    }
    reset_next_unblock();
#if configUSE_PREEMPTION && configUSE_TIME_SLICING
    // Time slicing: another ready task of the same priority gets the next tick period.
    if (pxCurrentTCB && ready_lists[pxCurrentTCB->uxPriority].count > 1) switch_needed = true;
#endif
    if (yield_pending) switch_needed = true;
    return switch_needed ? pdTRUE : pdFALSE;
}

// Chooses the next task and must run with kernel interrupts masked. With the scheduler suspended
// the current task stays, and the switch is only remembered.
void vTaskSwitchContext(void) {
    if (scheduler_suspended) {
        yield_pending = true;
        return;
    }
    yield_pending = false;
    traceTASK_SWITCHED_OUT();
    UBaseType_t p = top_ready_priority;
    // top_ready_priority may be too high after tasks blocked, but never too low, so searching
    // downwards finds the highest ready priority. The idle task, when ready, ends the search at
    // the lowest list.
    while (kernel_list_is_empty(&ready_lists[p])) {
        configASSERT(p > 0);
        p--;
    }
    top_ready_priority = p;
    // Advancing the list's cursor is what makes tasks of one priority take turns.
    pxCurrentTCB = static_cast<TCB_t*>(kernel_list_next_owner(&ready_lists[p]));
    traceTASK_SWITCHED_IN();
}

// Adds ticks that passed during a sleep without waking anybody. The jump may reach the next wake
// tick but not pass it, since waking is left to xTaskIncrementTick.
void vTaskStepTick(TickType_t xTicksToJump) {
    configASSERT(tick_count + xTicksToJump <= next_unblock_tick);
    tick_count = tick_count + xTicksToJump;
}

// Ticks the processor could idle, or 0 when there is work or a switch is owed. At tick 1000 with
// the next wake at 1250 it returns 250. portMAX_DELAY means that no task has a wake time.
TickType_t xTaskGetExpectedIdleTime(void) {
    if (top_ready_priority > tskIDLE_PRIORITY) {
        // The cached top may be stale after tasks blocked; look again.
        for (UBaseType_t p = top_ready_priority; p > tskIDLE_PRIORITY; p--) {
            if (!kernel_list_is_empty(&ready_lists[p])) return 0;
        }
    }
    // The idle task itself is in the idle list, so only a count above 1 means that another task is
    // ready there.
    if (ready_lists[tskIDLE_PRIORITY].count > 1 || pended_ticks > 0 || yield_pending) return 0;
    if (!kernel_list_is_empty(&pending_ready_list)) return 0;
    if (next_unblock_tick == UINT64_MAX) return portMAX_DELAY;
    if (next_unblock_tick <= tick_count) return 0;
    uint64_t ahead = next_unblock_tick - tick_count;
    // Capped one below portMAX_DELAY, which is reserved for having no wake time at all.
    return ahead >= portMAX_DELAY ? portMAX_DELAY - 1 : (TickType_t)ahead;
}

// Last check before sleeping: anything that an interrupt made pending in the meantime cancels the
// sleep.
eSleepModeStatus eTaskConfirmSleepModeStatus(void) {
    if (!kernel_list_is_empty(&pending_ready_list) || yield_pending || pended_ticks > 0) return eAbortSleep;
    // The 1 left out is the idle task. When all other tasks are suspended or blocked without
    // time-out, no tick is needed to wake one.
    if (next_unblock_tick == UINT64_MAX && suspended_list.count + blocked_forever_list.count == number_of_tasks - 1) {
        return eNoTasksWaitingTimeout;
    }
    return eStandardSleep;
}

// --- information ---------------------------------------------------------------------------

TickType_t xTaskGetTickCount(void) { return (TickType_t)tick_count; }

TickType_t xTaskGetTickCountFromISR(void) {
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    return (TickType_t)tick_count;
}

UBaseType_t uxTaskGetNumberOfTasks(void) { return number_of_tasks; }

char* pcTaskGetName(TaskHandle_t xTaskToQuery) {
    TCB_t* t = tcb_or_current(xTaskToQuery);
    configASSERT(t);
    return t->pcTaskName;
}

TaskHandle_t xTaskGetCurrentTaskHandle(void) { return pxCurrentTCB; }

TaskHandle_t xTaskGetIdleTaskHandle(void) {
    configASSERT(idle_task != nullptr);
    return idle_task;
}

// The smallest amount of stack, in words, that has been left unused so far; close to 0 means the
// stack is nearly exhausted.
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask) {
    TCB_t* t = tcb_or_current(xTask);
#ifdef portSTACK_HIGH_WATER_MARK
    return portSTACK_HIGH_WATER_MARK(t->pxStack, t->ulStackDepth, (const StackType_t*)t->pxTopOfStack);
#else
    return stack_painted_words(t);
#endif
}

configSTACK_DEPTH_TYPE uxTaskGetStackHighWaterMark2(TaskHandle_t xTask) {
    return (configSTACK_DEPTH_TYPE)uxTaskGetStackHighWaterMark(xTask);
}

// --- thread-local pointers ---------------------------------------------------------------------

void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue) {
    // An index out of range is ignored here, and reads as null in the getter.
    if (xIndex < 0 || xIndex >= configNUM_THREAD_LOCAL_STORAGE_POINTERS) return;
    tcb_or_current(xTaskToSet)->pvThreadLocalStoragePointers[xIndex] = pvValue;
}

void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex) {
    if (xIndex < 0 || xIndex >= configNUM_THREAD_LOCAL_STORAGE_POINTERS) return nullptr;
    TCB_t* t = tcb_or_current(xTaskToQuery);
    return t ? t->pvThreadLocalStoragePointers[xIndex] : nullptr;
}

// --- notifications --------------------------------------------------------------------------------

namespace {

// Applies the action; returns false when eSetValueWithoutOverwrite finds a
// pending value. Marks the slot received and reports whether the task waited.
bool notify_apply(
    TCB_t* t, UBaseType_t index, uint32_t value, eNotifyAction action, uint32_t* previous, bool* was_waiting) {
    configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    if (previous) *previous = t->ulNotifiedValue[index];
    // Kept because the state is overwritten below, while both the overwrite test and was_waiting
    // need the earlier one.
    uint8_t old_state = t->ucNotifyState[index];
    bool ok = true;
    switch (action) {
    case eSetBits: t->ulNotifiedValue[index] |= value; break;
    case eIncrement: t->ulNotifiedValue[index] = t->ulNotifiedValue[index] + 1; break;
    case eSetValueWithOverwrite: t->ulNotifiedValue[index] = value; break;
    case eSetValueWithoutOverwrite:
        if (old_state != NotifyReceived) {
            t->ulNotifiedValue[index] = value;
        } else {
            // The pending value is kept, and the slot simply stays received.
            ok = false;
        }
        break;
    case eNoAction: break;
    default: configASSERT(false); break;
    }
    t->ucNotifyState[index] = NotifyReceived;
    *was_waiting = old_state == NotifyWaiting;
    return ok;
}

} // namespace

BaseType_t xTaskGenericNotify(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify, uint32_t ulValue,
    eNotifyAction eAction, uint32_t* pulPreviousNotificationValue) {
    configASSERT(xTaskToNotify);
    taskENTER_CRITICAL();
    bool was_waiting = false;
    bool ok =
        notify_apply(xTaskToNotify, uxIndexToNotify, ulValue, eAction, pulPreviousNotificationValue, &was_waiting);
    if (was_waiting) {
        // A task blocked on a notification stands in no event list; a non-null container would
        // mean it waits for something else.
        configASSERT(xTaskToNotify->xEventListItem.container == nullptr);
        if (make_ready(xTaskToNotify) && scheduler_running) portYIELD_WITHIN_API();
        reset_next_unblock();
    }
    taskEXIT_CRITICAL();
    return ok ? pdPASS : pdFAIL;
}

BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify, uint32_t ulValue,
    eNotifyAction eAction, uint32_t* pulPreviousNotificationValue, BaseType_t* pxHigherPriorityTaskWoken) {
    configASSERT(xTaskToNotify);
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    bool was_waiting = false;
    bool ok =
        notify_apply(xTaskToNotify, uxIndexToNotify, ulValue, eAction, pulPreviousNotificationValue, &was_waiting);
    if (was_waiting) {
        configASSERT(xTaskToNotify->xEventListItem.container == nullptr);
        // Goes through wake_task and not make_ready, so that the task is parked if the interrupt
        // came while the scheduler was suspended.
        if (wake_task(xTaskToNotify) && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
    }
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return ok ? pdPASS : pdFAIL;
}

void vTaskGenericNotifyGiveFromISR(
    TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify, BaseType_t* pxHigherPriorityTaskWoken) {
    (void)xTaskGenericNotifyFromISR(xTaskToNotify, uxIndexToNotify, 0, eIncrement, nullptr, pxHigherPriorityTaskWoken);
}

// Works in two critical sections: the first blocks, and the switch happens as it ends; the second
// runs once the task is awake and collects the result. Returns pdTRUE when a notification arrived
// and pdFALSE on time-out.
BaseType_t xTaskGenericNotifyWait(UBaseType_t uxIndexToWaitOn, uint32_t ulBitsToClearOnEntry,
    uint32_t ulBitsToClearOnExit, uint32_t* pulNotificationValue, TickType_t xTicksToWait) {
    configASSERT(uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    TCB_t* t = pxCurrentTCB;
    taskENTER_CRITICAL();
    // A notification that is already pending is taken without blocking, and the entry bits are
    // then not cleared.
    if (t->ucNotifyState[uxIndexToWaitOn] != NotifyReceived) {
        t->ulNotifiedValue[uxIndexToWaitOn] &= ~ulBitsToClearOnEntry;
        t->ucNotifyState[uxIndexToWaitOn] = NotifyWaiting;
        if (xTicksToWait > 0) kernel_task_block_current(xTicksToWait);
    }
    taskEXIT_CRITICAL();

    BaseType_t result;
    taskENTER_CRITICAL();
    // Read before the exit bits are cleared, so the caller sees the full value, on a time-out as
    // well.
    if (pulNotificationValue) *pulNotificationValue = t->ulNotifiedValue[uxIndexToWaitOn];
    if (t->ucNotifyState[uxIndexToWaitOn] != NotifyReceived) {
        result = pdFALSE;
    } else {
        t->ulNotifiedValue[uxIndexToWaitOn] &= ~ulBitsToClearOnExit;
        result = pdTRUE;
    }
    // Resets a received slot and a timed-out waiting one alike, so the next wait starts fresh.
    t->ucNotifyState[uxIndexToWaitOn] = NotifyNotWaiting;
    taskEXIT_CRITICAL();
    return result;
}

// Uses the slot as a light semaphore. It blocks only while the value is 0 and returns the value
// from before the take: a count of 3 returns 3 and leaves 2, or 0 with xClearCountOnExit. A result
// of 0 means that nothing was taken.
uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn, BaseType_t xClearCountOnExit, TickType_t xTicksToWait) {
    configASSERT(uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    TCB_t* t = pxCurrentTCB;
    taskENTER_CRITICAL();
    if (t->ulNotifiedValue[uxIndexToWaitOn] == 0) {
        t->ucNotifyState[uxIndexToWaitOn] = NotifyWaiting;
        if (xTicksToWait > 0) kernel_task_block_current(xTicksToWait);
    }
    taskEXIT_CRITICAL();

    taskENTER_CRITICAL();
    uint32_t value = t->ulNotifiedValue[uxIndexToWaitOn];
    if (value != 0) t->ulNotifiedValue[uxIndexToWaitOn] = xClearCountOnExit ? 0 : value - 1;
    t->ucNotifyState[uxIndexToWaitOn] = NotifyNotWaiting;
    taskEXIT_CRITICAL();
    return value;
}

// Drops a pending notification but keeps its value. pdPASS tells that one was pending; a slot in
// the waiting state is not changed.
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear) {
    configASSERT(uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    TCB_t* t = tcb_or_current(xTask);
    taskENTER_CRITICAL();
    BaseType_t was = t->ucNotifyState[uxIndexToClear] == NotifyReceived ? pdPASS : pdFAIL;
    if (was) t->ucNotifyState[uxIndexToClear] = NotifyNotWaiting;
    taskEXIT_CRITICAL();
    return was;
}

// Returns the value from before the clearing: 0x0F with bits 0x03 returns 0x0F and leaves 0x0C.
// The slot's state does not change.
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear, uint32_t ulBitsToClear) {
    configASSERT(uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    TCB_t* t = tcb_or_current(xTask);
    taskENTER_CRITICAL();
    uint32_t before = t->ulNotifiedValue[uxIndexToClear];
    t->ulNotifiedValue[uxIndexToClear] &= ~ulBitsToClear;
    taskEXIT_CRITICAL();
    return before;
}

// --- time-outs ----------------------------------------------------------------------------------------

void vTaskSetTimeOutState(TimeOut_t* pxTimeOut) {
    configASSERT(pxTimeOut);
    taskENTER_CRITICAL();
    uint64_t now = tick_count;
    pxTimeOut->xOverflowCount = (BaseType_t)(now >> 32);
    pxTimeOut->xTimeOnEntering = (TickType_t)now;
    taskEXIT_CRITICAL();
}

// Call it after each wake with the same two variables. If time remains, it reduces *pxTicksToWait
// and restarts the measurement from now: entered at 1000 with 100 to wait, a check at 1030 leaves
// 70 counted from 1030.
BaseType_t xTaskCheckForTimeOut(TimeOut_t* pxTimeOut, TickType_t* pxTicksToWait) {
    configASSERT(pxTimeOut && pxTicksToWait);
    BaseType_t expired;
    taskENTER_CRITICAL();
    uint64_t now = tick_count;
    // The cast to uint32_t keeps a negative upper half from being sign-extended into the 64-bit
    // value.
    uint64_t entered = ((uint64_t)(uint32_t)pxTimeOut->xOverflowCount << 32) | pxTimeOut->xTimeOnEntering;
    // Tested first, so that xTaskAbortDelay also ends a wait of portMAX_DELAY, which otherwise
    // never expires.
    if (pxCurrentTCB && pxCurrentTCB->ucDelayAborted) {
        pxCurrentTCB->ucDelayAborted = 0;
        expired = pdTRUE;
    } else if (*pxTicksToWait == portMAX_DELAY) {
        expired = pdFALSE;
    } else if (now - entered < *pxTicksToWait) {
        *pxTicksToWait -= (TickType_t)(now - entered);
        // The elapsed time has been subtracted above; without moving the start, the next check
        // would subtract it again.
        pxTimeOut->xOverflowCount = (BaseType_t)(now >> 32);
        pxTimeOut->xTimeOnEntering = (TickType_t)now;
        expired = pdFALSE;
    } else {
        *pxTicksToWait = 0;
        expired = pdTRUE;
    }
    taskEXIT_CRITICAL();
    return expired;
}

// --- idle task -------------------------------------------------------------------------------------------

namespace {

// Runs when nothing else is ready. It never blocks, which keeps the idle ready list from running
// empty.
void idle_task_body(void*) {
    for (;;) {
#if configIDLE_SHOULD_YIELD
        if (ready_lists[tskIDLE_PRIORITY].count > 1) taskYIELD();
#endif
        TickType_t expected = xTaskGetExpectedIdleTime();
#if configUSE_TICKLESS_IDLE
        if (expected >= configEXPECTED_IDLE_TIME_BEFORE_SLEEP) {
            vTaskSuspendAll();
            // Asked again with the scheduler suspended, because a task or interrupt may have
            // changed the answer since the first look.
            expected = xTaskGetExpectedIdleTime();
            if (expected >= configEXPECTED_IDLE_TIME_BEFORE_SLEEP) portSUPPRESS_TICKS_AND_SLEEP(expected);
            (void)xTaskResumeAll();
            // Resuming may have readied tasks or replayed ticks, so the earlier figure no longer
            // holds for the wait below.
            expected = xTaskGetExpectedIdleTime();
        }
#endif
        portIDLE_WAIT(expected);
    }
}

} // namespace
