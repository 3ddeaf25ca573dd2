// Event groups: flag bits that tasks wait on.
//
// A waiting task keeps what it waits for in its event item: the awaited bits
// and two control bits (clear on exit, wait for all). A setter walks every
// waiter, wakes those now satisfied with the bits it saw (plus the
// "unblocked by a set" mark) and finally clears the bits the woken waiters
// asked to clear. The interrupt forms hand the work to the timer service
// task.
#include <string.h>

#include "FreeRTOS.h"
#include "event_groups.h"
#include "kernel_private.h"
#include "task.h"
#include "timers.h"

// --- constants ---------------------------------------------------------------------------

namespace {

constexpr EventBits_t kClearOnExitBit = 0x01000000u;
constexpr EventBits_t kUnblockedBySetBit = 0x02000000u;
constexpr EventBits_t kWaitForAllBit = 0x04000000u;
constexpr EventBits_t kControlBits = 0xff000000u;
constexpr uint32_t kEventGroupMagic = 0xe7e9b175u;

} // namespace

// --- types --------------------------------------------------------------------------------

struct EventGroupDef_t {
    EventBits_t bits;            // the flags (never any of kControlBits)
    KernelList waiting_for_bits; // waiters, in arrival order
    uint32_t magic;              // kEventGroupMagic while it exists
};
typedef EventGroupDef_t EventGroup_t;
static_assert(sizeof(StaticEventGroup_t) >= sizeof(EventGroup_t), "StaticEventGroup_t must hold an event group");

// --- internal helpers -----------------------------------------------------------------------

namespace {

void check(const EventGroup_t* g) { configASSERT(g && g->magic == kEventGroupMagic); }

bool satisfied(EventBits_t current, EventBits_t wanted, bool all) {
    return all ? (current & wanted) == wanted : (current & wanted) != 0;
}

// Sets bits and wakes the waiters now satisfied. Returns true when one of
// them outranks the running task. Runs with kernel interrupts masked.
bool set_bits_and_wake(EventGroup_t* g, EventBits_t to_set) {
    bool switch_due = false;
    EventBits_t to_clear = 0;
    g->bits |= to_set;
    KernelListItem* item = g->waiting_for_bits.end.next;
    while (item != &g->waiting_for_bits.end) {
        KernelListItem* next = item->next;
        EventBits_t request = (EventBits_t)item->value;
        EventBits_t wanted = request & ~kControlBits;
        if (satisfied(g->bits, wanted, (request & kWaitForAllBit) != 0)) {
            if (request & kClearOnExitBit) to_clear |= wanted;
            if (kernel_task_wake_event_item(item, g->bits | kUnblockedBySetBit)) switch_due = true;
        }
        item = next;
    }
    g->bits &= ~to_clear;
    return switch_due;
}

// After a wait: the bits a setter saw (kept in the task's event item), or,
// when the time ran out, the bits as they are now (they may have come at the
// last moment, and are then cleared as asked).
EventBits_t finish_wait(EventGroup_t* g, EventBits_t wanted, bool clear, bool all) {
    taskENTER_CRITICAL();
    EventBits_t seen = (EventBits_t)kernel_task_take_event_item_value();
    EventBits_t result;
    if (seen & kUnblockedBySetBit) {
        result = seen & ~kControlBits;
    } else {
        result = g->bits;
        if (clear && satisfied(result, wanted, all)) g->bits &= ~wanted;
    }
    taskEXIT_CRITICAL();
    return result;
}

} // namespace

// --- interface -------------------------------------------------------------------------------

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer) {
    if (!pxEventGroupBuffer) return nullptr;
    EventGroup_t* g = reinterpret_cast<EventGroup_t*>(pxEventGroupBuffer);
    memset(static_cast<void*>(g), 0, sizeof(*g));
    kernel_list_init(&g->waiting_for_bits);
    g->magic = kEventGroupMagic;
    return g;
}

void vEventGroupDelete(EventGroupHandle_t xEventGroup) {
    check(xEventGroup);
    taskENTER_CRITICAL();
    bool switch_due = false;
    while (!kernel_list_is_empty(&xEventGroup->waiting_for_bits)) {
        // The waiter returns 0 without looking at the group again (its
        // memory may be gone by the time it runs).
        KernelListItem* item = kernel_list_head(&xEventGroup->waiting_for_bits);
        if (kernel_task_wake_event_item(item, kUnblockedBySetBit)) switch_due = true;
    }
    xEventGroup->magic = 0;
    if (switch_due) portYIELD_WITHIN_API();
    taskEXIT_CRITICAL();
}

EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToWaitFor,
    const BaseType_t xClearOnExit, const BaseType_t xWaitForAllBits, TickType_t xTicksToWait) {
    check(xEventGroup);
    configASSERT((uxBitsToWaitFor & kControlBits) == 0 && uxBitsToWaitFor != 0);
    taskENTER_CRITICAL();
    EventBits_t current = xEventGroup->bits;
    if (satisfied(current, uxBitsToWaitFor, xWaitForAllBits != pdFALSE)) {
        if (xClearOnExit) xEventGroup->bits &= ~uxBitsToWaitFor;
        taskEXIT_CRITICAL();
        return current;
    }
    if (xTicksToWait == 0) {
        taskEXIT_CRITICAL();
        return current;
    }
    EventBits_t request =
        uxBitsToWaitFor | (xClearOnExit ? kClearOnExitBit : 0) | (xWaitForAllBits ? kWaitForAllBit : 0);
    kernel_task_wait_on_unordered_event_list(&xEventGroup->waiting_for_bits, request, xTicksToWait);
    taskEXIT_CRITICAL();

    return finish_wait(xEventGroup, uxBitsToWaitFor, xClearOnExit != pdFALSE, xWaitForAllBits != pdFALSE);
}

EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear) {
    check(xEventGroup);
    configASSERT((uxBitsToClear & kControlBits) == 0);
    taskENTER_CRITICAL();
    EventBits_t before = xEventGroup->bits;
    xEventGroup->bits &= ~uxBitsToClear;
    taskEXIT_CRITICAL();
    return before;
}

EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet) {
    check(xEventGroup);
    configASSERT((uxBitsToSet & kControlBits) == 0);
    taskENTER_CRITICAL();
    if (set_bits_and_wake(xEventGroup, uxBitsToSet) && kernel_scheduler_is_running()) portYIELD_WITHIN_API();
    EventBits_t after = xEventGroup->bits;
    taskEXIT_CRITICAL();
    return after;
}

EventBits_t xEventGroupSync(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet,
    const EventBits_t uxBitsToWaitFor, TickType_t xTicksToWait) {
    check(xEventGroup);
    configASSERT((uxBitsToWaitFor & kControlBits) == 0 && uxBitsToWaitFor != 0);
    taskENTER_CRITICAL();
    EventBits_t original = xEventGroup->bits;
    // The switch to a woken waiter happens when this section ends.
    if (set_bits_and_wake(xEventGroup, uxBitsToSet)) portYIELD_WITHIN_API();
    if (((original | uxBitsToSet) & uxBitsToWaitFor) == uxBitsToWaitFor) {
        // Everyone arrived: this task is the last and takes the bits away.
        xEventGroup->bits &= ~uxBitsToWaitFor;
        taskEXIT_CRITICAL();
        return original | uxBitsToSet;
    }
    if (xTicksToWait == 0) {
        EventBits_t now = xEventGroup->bits;
        taskEXIT_CRITICAL();
        return now;
    }
    kernel_task_wait_on_unordered_event_list(
        &xEventGroup->waiting_for_bits, uxBitsToWaitFor | kClearOnExitBit | kWaitForAllBit, xTicksToWait);
    taskEXIT_CRITICAL();
    return finish_wait(xEventGroup, uxBitsToWaitFor, true, true);
}

BaseType_t xEventGroupSetBitsFromISR(
    EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet, BaseType_t* pxHigherPriorityTaskWoken) {
    check(xEventGroup);
    return xTimerPendFunctionCallFromISR(
        vEventGroupSetBitsCallback, xEventGroup, (uint32_t)uxBitsToSet, pxHigherPriorityTaskWoken);
}

BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear) {
    check(xEventGroup);
    return xTimerPendFunctionCallFromISR(vEventGroupClearBitsCallback, xEventGroup, (uint32_t)uxBitsToClear, nullptr);
}

EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup) {
    check(xEventGroup);
    portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
    uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    EventBits_t bits = xEventGroup->bits;
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return bits;
}

void vEventGroupSetBitsCallback(void* pvEventGroup, uint32_t ulBitsToSet) {
    (void)xEventGroupSetBits(static_cast<EventGroupHandle_t>(pvEventGroup), (EventBits_t)ulBitsToSet);
}

void vEventGroupClearBitsCallback(void* pvEventGroup, uint32_t ulBitsToClear) {
    (void)xEventGroupClearBits(static_cast<EventGroupHandle_t>(pvEventGroup), (EventBits_t)ulBitsToClear);
}
