// Software timers and deferred calls, served by the "TimersSrv" task.
//
// Rule: only the service task touches the active-timer list; every other
// context sends it a command through its queue. A timer started at tick T
// with period P fires at T + P measured from when the command was issued,
// not from when the service task got to it. An auto-reload timer that missed
// periods (its task was kept from running) fires once for each.
#include <string.h>

#include "FreeRTOS.h"
#include "kernel_private.h"
#include "queue.h"
#include "task.h"
#include "timers.h"

// --- constants ----------------------------------------------------------------------------

namespace {

// Set last in xTimerCreateStatic and zeroed on delete, so a handle or queued command can be tested
// for a timer that still exists.
constexpr uint32_t kTimerMagic = 0x71e3e75cu;
constexpr uint8_t kTimerActive = 0x01;
constexpr uint8_t kTimerAutoReload = 0x02;

} // namespace

// --- types ---------------------------------------------------------------------------------

// Invariant: the list item is in the active list exactly when kTimerActive
// is set (the service task keeps both together).
struct tmrTimerControl {
    // Only the pointer is kept, so the caller's string must live as long as the timer.
    const char* name;
    KernelListItem list_item; // value: 64-bit expiry tick
    // Never set to zero by creation, which rejects it: an auto-reload timer with period 0 would be
    // re-armed at the same expiry and keep process_expired looping.
    TickType_t period;
    void* id;
    // Runs in the service task, so a callback that blocks or runs long holds up every other timer
    // and queued command.
    TimerCallbackFunction_t callback;
    uint8_t status; // kTimerActive, kTimerAutoReload
    uint32_t magic; // kTimerMagic while it exists
};
typedef tmrTimerControl Timer_t;
// xTimerCreateStatic builds the timer inside the caller's StaticTimer_t, so growing Timer_t past
// that size must fail the build.
static_assert(sizeof(StaticTimer_t) >= sizeof(Timer_t), "StaticTimer_t must hold a timer");

namespace {

// The id decides which union member is valid: the two EXECUTE_CALLBACK ids use call, the others
// use timer.
struct TimerCommand {
    BaseType_t id; // tmrCOMMAND_*
    union {
        struct {
            TickType_t value; // start time or new period
            Timer_t* timer;
        } timer;
        struct {
            PendedFunction_t function;
            void* parameter1;
            uint32_t parameter2;
        } call;
    } u;
};

// --- state -----------------------------------------------------------------------------------

StaticQueue_t command_queue_memory;
uint8_t command_storage[configTIMER_QUEUE_LENGTH * sizeof(TimerCommand)];
// Null also means that the active list is not yet initialised; ensure_queue sets up both together.
QueueHandle_t command_queue = nullptr;
KernelList active_timers;
TaskHandle_t service_task = nullptr;

// --- internal helpers --------------------------------------------------------------------------

// Also reached from interrupt handlers, hence the saved-mask form.
void ensure_queue() {
    // Masking interrupts around the test and the creation keeps two contexts from both finding
    // null and initialising twice. Later calls change nothing, so every entry path may call this
    // first, even before the service task exists.
    uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    if (!command_queue) {
        kernel_list_init(&active_timers);
        command_queue = xQueueGenericCreateStatic(configTIMER_QUEUE_LENGTH, sizeof(TimerCommand), command_storage,
            &command_queue_memory, queueQUEUE_TYPE_BASE);
    }
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
}

void check(const Timer_t* t) { configASSERT(t && t->magic == kTimerMagic); }

uint64_t now_ticks() {
    // The tick is 64 bits wide and may take two loads to read; the critical section keeps a tick
    // interrupt from changing it halfway.
    taskENTER_CRITICAL();
    uint64_t now = kernel_tick_now();
    taskEXIT_CRITICAL();
    return now;
}

void activate(Timer_t* t, uint64_t expiry) {
    // Removing first lets the same path serve dormant and running timers: restarting an active one
    // moves it to its new place in the sorted list.
    kernel_list_remove(&t->list_item);
    t->list_item.value = expiry;
    kernel_list_insert_sorted(&active_timers, &t->list_item);
    t->status |= kTimerActive;
}

void deactivate(Timer_t* t) {
    kernel_list_remove(&t->list_item);
    t->status &= (uint8_t)~kTimerActive;
}

void process_expired(uint64_t now) {
    for (;;) {
        KernelListItem* head = kernel_list_head(&active_timers);
        // The list is sorted by expiry, so once the head is not due, nothing behind it is either.
        if (!head || head->value > now) return;
        Timer_t* t = static_cast<Timer_t*>(head->owner);
        // Saved before re-arming, because activate overwrites the item's value.
        uint64_t expiry = head->value;
        kernel_list_remove(&t->list_item);
        if (t->status & kTimerAutoReload) {
            // Re-arms from the old expiry, not from now, so the timer does not drift and missed
            // periods are caught up. With expiry 100, period 10 and now 125, it fires for 100, 110
            // and 120, then stays listed at 130.
            activate(t, expiry + t->period);
        } else {
            t->status &= (uint8_t)~kTimerActive;
        }
        // Called last, when list and status are settled: a one-shot timer already reads as
        // inactive inside its own callback. Timer commands issued there are only queued, so they
        // take effect after this loop.
        t->callback(t);
    }
}

void process_command(const TimerCommand& c, uint64_t now) {
    // Must come before the timer is read, since these commands fill the other union member.
    if (c.id == tmrCOMMAND_EXECUTE_CALLBACK || c.id == tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR) {
        c.u.call.function(c.u.call.parameter1, c.u.call.parameter2);
        return;
    }
    Timer_t* t = c.u.timer.timer;
    // The check reads the timer itself, so its buffer must stay intact until queued commands for
    // it are drained.
    if (!t || t->magic != kTimerMagic) return; // deleted while the command waited
    switch (c.id) {
    case tmrCOMMAND_START:
    case tmrCOMMAND_START_FROM_ISR:
    case tmrCOMMAND_RESET:
    case tmrCOMMAND_RESET_FROM_ISR:
    case tmrCOMMAND_START_DONT_TRACE: {
        // The command carries the 32-bit tick when it was issued.
        uint64_t issued = now - (TickType_t)((TickType_t)now - c.u.timer.value);
        // The age is a wrapping 32-bit difference, so it survives a tick rollover. With now
        // 0x100000005 and value 0xFFFFFFFE, the age is 7 and issued is 0xFFFFFFFE. If the sum is
        // already past, the next process_expired pass fires the timer.
        activate(t, issued + t->period);
        break;
    }
    case tmrCOMMAND_STOP:
    case tmrCOMMAND_STOP_FROM_ISR: deactivate(t); break;
    case tmrCOMMAND_CHANGE_PERIOD:
    case tmrCOMMAND_CHANGE_PERIOD_FROM_ISR:
        configASSERT(c.u.timer.value > 0);
        t->period = c.u.timer.value;
        // Here the value field holds the period, so the new expiry counts from the tick of
        // processing: at now 500 with period 20 it is 520, whatever the old one was. This also
        // starts a dormant timer.
        activate(t, now + t->period);
        break;
    case tmrCOMMAND_DELETE:
        deactivate(t);
        // From here on, commands still queued for this timer are dropped by the magic test above.
        t->magic = 0;
        break;
    default: break;
    }
}

void service_task_body(void*) {
    for (;;) {
        uint64_t now = now_ticks();
        process_expired(now);
        KernelListItem* head = kernel_list_head(&active_timers);
        TickType_t wait = portMAX_DELAY;
        if (head) {
            uint64_t ahead = head->value > now ? head->value - now : 0;
            // Capped one below portMAX_DELAY, which would mean waiting without a timeout. Waking
            // early is harmless, as the loop works out the wait again.
            wait = ahead >= portMAX_DELAY ? portMAX_DELAY - 1 : (TickType_t)ahead;
        }
        TimerCommand c;
        if (xQueueReceive(command_queue, &c, wait) == pdPASS) {
            do {
                // Drains the queue before looking at expiries again, with a fresh tick for each
                // command.
                process_command(c, now_ticks());
            } while (xQueueReceive(command_queue, &c, 0) == pdPASS);
        }
    }
}

BaseType_t send_command(const TimerCommand& c, BaseType_t* woken, TickType_t ticks) {
    ensure_queue();
    // The pended-call id needs its own test because it lies outside the range of the other
    // FROM_ISR ids. This path cannot block and ignores ticks.
    if (c.id >= tmrFIRST_FROM_ISR_COMMAND || c.id == tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR) {
        return xQueueGenericSendFromISR(command_queue, &c, woken, queueSEND_TO_BACK);
    }
    // Without a running scheduler the caller cannot block, so a full queue fails at once.
    if (xTaskGetSchedulerState() != taskSCHEDULER_RUNNING) ticks = 0;
    return xQueueGenericSend(command_queue, &c, ticks, queueSEND_TO_BACK);
}

} // namespace

// --- interface ------------------------------------------------------------------------------------

BaseType_t xTimerCreateTimerTask(void) {
    ensure_queue();
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    uint32_t depth = 0;
    vApplicationGetTimerTaskMemory(&tcb, &stack, &depth);
    service_task = xTaskCreateStatic(
        service_task_body, configTIMER_SERVICE_TASK_NAME, depth, nullptr, configTIMER_TASK_PRIORITY, stack, tcb);
    return service_task ? pdPASS : pdFAIL;
}

TimerHandle_t xTimerCreateStatic(const char* const pcTimerName, const TickType_t xTimerPeriodInTicks,
    const UBaseType_t uxAutoReload, void* const pvTimerID, TimerCallbackFunction_t pxCallbackFunction,
    StaticTimer_t* pxTimerBuffer) {
    // A null buffer, zero period or missing callback yields a null handle and leaves the buffer
    // untouched.
    if (!pxTimerBuffer || xTimerPeriodInTicks == 0 || !pxCallbackFunction) return nullptr;
    ensure_queue();
    Timer_t* t = reinterpret_cast<Timer_t*>(pxTimerBuffer);
    memset(static_cast<void*>(t), 0, sizeof(*t));
    t->name = pcTimerName;
    t->period = xTimerPeriodInTicks;
    t->id = pvTimerID;
    t->callback = pxCallbackFunction;
    t->status = uxAutoReload ? kTimerAutoReload : 0;
    // The owner pointer is how process_expired gets from a list item back to its timer. The timer
    // starts dormant and enters the list only through a command.
    kernel_list_item_init(&t->list_item, t);
    t->magic = kTimerMagic;
    return t;
}

BaseType_t xTimerGenericCommand(TimerHandle_t xTimer, const BaseType_t xCommandID, const TickType_t xOptionalValue,
    BaseType_t* const pxHigherPriorityTaskWoken, const TickType_t xTicksToWait) {
    check(xTimer);
    TimerCommand c;
    c.id = xCommandID;
    c.u.timer.value = xOptionalValue;
    c.u.timer.timer = xTimer;
    // Success means the command was queued, not carried out; xTimerIsTimerActive may still report
    // the old state until the service task gets to it.
    return send_command(c, pxHigherPriorityTaskWoken, xTicksToWait);
}

void* pvTimerGetTimerID(const TimerHandle_t xTimer) {
    check(xTimer);
    taskENTER_CRITICAL();
    void* id = xTimer->id;
    taskEXIT_CRITICAL();
    return id;
}

void vTimerSetTimerID(TimerHandle_t xTimer, void* pvNewID) {
    check(xTimer);
    taskENTER_CRITICAL();
    xTimer->id = pvNewID;
    taskEXIT_CRITICAL();
}

BaseType_t xTimerIsTimerActive(TimerHandle_t xTimer) {
    check(xTimer);
    taskENTER_CRITICAL();
    BaseType_t active = (xTimer->status & kTimerActive) ? pdTRUE : pdFALSE;
    taskEXIT_CRITICAL();
    return active;
}

const char* pcTimerGetName(TimerHandle_t xTimer) {
    check(xTimer);
    return xTimer->name;
}

TickType_t xTimerGetPeriod(TimerHandle_t xTimer) {
    check(xTimer);
    return xTimer->period;
}

TickType_t xTimerGetExpiryTime(TimerHandle_t xTimer) {
    check(xTimer);
    // Drops the upper half of the 64-bit expiry, so the result wraps like the tick count:
    // 0x100000010 reads as 0x10.
    return (TickType_t)xTimer->list_item.value;
}

// Changes the flag directly instead of queueing a command. process_expired reads it at each
// expiry, so the new mode counts from the next one.
void vTimerSetReloadMode(TimerHandle_t xTimer, const BaseType_t xAutoReload) {
    check(xTimer);
    taskENTER_CRITICAL();
    if (xAutoReload) {
        xTimer->status |= kTimerAutoReload;
    } else {
        xTimer->status &= (uint8_t)~kTimerAutoReload;
    }
    taskEXIT_CRITICAL();
}

UBaseType_t uxTimerGetReloadMode(TimerHandle_t xTimer) {
    check(xTimer);
    return (xTimer->status & kTimerAutoReload) ? pdTRUE : pdFALSE;
}

TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) {
    // Valid only after xTimerCreateTimerTask has succeeded.
    configASSERT(service_task != nullptr);
    return service_task;
}

// Pended calls share the queue with timer commands, so the function runs in the service task, in
// turn with them.
BaseType_t xTimerPendFunctionCall(
    PendedFunction_t xFunctionToPend, void* pvParameter1, uint32_t ulParameter2, TickType_t xTicksToWait) {
    configASSERT(xFunctionToPend);
    TimerCommand c;
    c.id = tmrCOMMAND_EXECUTE_CALLBACK;
    c.u.call.function = xFunctionToPend;
    c.u.call.parameter1 = pvParameter1;
    c.u.call.parameter2 = ulParameter2;
    return send_command(c, nullptr, xTicksToWait);
}

BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t xFunctionToPend, void* pvParameter1, uint32_t ulParameter2,
    BaseType_t* pxHigherPriorityTaskWoken) {
    configASSERT(xFunctionToPend);
    TimerCommand c;
    c.id = tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR;
    c.u.call.function = xFunctionToPend;
    c.u.call.parameter1 = pvParameter1;
    c.u.call.parameter2 = ulParameter2;
    return send_command(c, pxHigherPriorityTaskWoken, 0);
}
