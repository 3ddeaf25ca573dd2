// Event loop: subscriptions, the waiting list, custom events and the run
// loop. Timers and the tick are in event_loop_timer.cpp.
//
// Wake-ups from other threads and interrupt handlers reach the loop only
// through notification slot 2 of its owning thread; slots 0 and 1 belong to
// stream buffers and thread flags.

#include "event_loop.h"

#include <cstdint>
#include <cstdlib>

#include "FreeRTOS.h"
#include "task.h"
#include "check.h"
#include "event_loop_i.h"
#include "event_loop_timer.h"
#include "log.h"
#include "message_queue.h"
#include "semaphore.h"
#include "stream_buffer.h"

// --- constants -----------------------------------------------------------------

namespace {

constexpr UBaseType_t kEventLoopNotifyIndex = 2;
constexpr const char* kTag = "OpalEventLoop";

// --- internal helpers ---------------------------------------------------------

TaskHandle_t event_loop_task(const OpalEventLoop* loop) { return static_cast<TaskHandle_t>(loop->thread_id); }

// The subscription map is a list kept in ascending object address: a loop
// watches a handful of objects, and the links live in the items, so
// subscribing allocates nothing beyond the item itself.
OpalEventLoopItem** event_loop_tree_find_slot(OpalEventLoop* loop, const OpalEventLoopObject* object) {
    OpalEventLoopItem** slot = &loop->tree;
    const auto key = reinterpret_cast<uintptr_t>(object);
    while (*slot && reinterpret_cast<uintptr_t>((*slot)->object) < key) {
        slot = &(*slot)->tree_next;
    }
    return slot;
}

OpalEventLoopItem* event_loop_tree_find(OpalEventLoop* loop, const OpalEventLoopObject* object) {
    OpalEventLoopItem* item = *event_loop_tree_find_slot(loop, object);
    return (item && item->object == object) ? item : nullptr;
}

// The link slot of `direction` (exactly In or Out; anything else is fatal).
OpalEventLoopItem** event_loop_link_slot(OpalEventLoopLink* link, uint32_t direction) {
    switch (direction) {
    case OpalEventLoopEventIn: return &link->item_in;
    case OpalEventLoopEventOut: return &link->item_out;
    default: opal_crash();
    }
}

bool event_loop_item_level(const OpalEventLoopItem* item) {
    return item->contract->get_level(
        item->object, static_cast<OpalEventLoopEvent>(item->event & OpalEventLoopEventMask));
}

// Puts the item on its loop's waiting list (at most once) and wakes the loop.
void event_loop_item_notify(OpalEventLoopItem* item) {
    OpalEventLoopCritical critical;
    opal_assert(item->owner);
    OpalEventLoop* loop = item->owner;
    if (!loop->waiting_list.contains(item)) {
        loop->waiting_list.push_back(item);
    }
    opal_event_loop_raise(loop, OpalEventLoopFlagEvent);
}

void event_loop_subscribe(OpalEventLoop* loop, OpalEventLoopObject* object, const OpalEventLoopContract* contract,
    OpalEventLoopEvent event, OpalEventLoopEventCallback callback, void* context) {
    opal_event_loop_check_owner(loop);
    opal_check(object);
    opal_check(callback);
    opal_assert(contract);
    opal_check(!event_loop_tree_find(loop, object));

    uint32_t direction = event & OpalEventLoopEventMask;
    if (direction != OpalEventLoopEventIn && direction != OpalEventLoopEventOut) opal_crash();

    auto* item = static_cast<OpalEventLoopItem*>(calloc(1, sizeof(OpalEventLoopItem)));
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;

    // An object has at most one watcher per direction in the whole system.
    bool slot_was_free;
    {
        OpalEventLoopCritical critical;
        OpalEventLoopItem** link_slot = event_loop_link_slot(contract->get_link(object), direction);
        slot_was_free = *link_slot == nullptr;
        if (slot_was_free) *link_slot = item;
    }
    opal_check(slot_was_free);

    OpalEventLoopItem** tree_slot = event_loop_tree_find_slot(loop, object);
    item->tree_next = *tree_slot;
    *tree_slot = item;

    // Data that arrived before the subscription must not be missed; anything
    // arriving from here on notifies the item through the link.
    if (!(event & OpalEventLoopEventFlagEdge) && event_loop_item_level(item)) {
        event_loop_item_notify(item);
    }
}

OpalEventLoopProcessStatus event_loop_item_process(OpalEventLoop* loop, OpalEventLoopItem* item) {
    loop->current_item = item;
    if (item->event & OpalEventLoopEventFlagOnce) {
        // With the item marked as current, it is released after the callback.
        opal_event_loop_unsubscribe(loop, item->object);
    }

    OpalEventLoopProcessStatus status = OpalEventLoopProcessStatusComplete;
    if (item->event & OpalEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
    } else if (event_loop_item_level(item)) {
        item->callback(item->object, item->callback_context);
        // An item unsubscribed in its callback may watch an object that the
        // callback has freed already: its level is not asked again.
        if (item->owner && event_loop_item_level(item)) {
            status = OpalEventLoopProcessStatusIncomplete;
        }
    }
    loop->current_item = nullptr;

    if (!item->owner) {
        status = OpalEventLoopProcessStatusFreeLater;
    }
    return status;
}

void event_loop_process_waiting_item(OpalEventLoop* loop) {
    OpalEventLoopItem* item;
    {
        OpalEventLoopCritical critical;
        item = loop->waiting_list.pop_front();
    }
    if (!item) return;

    switch (event_loop_item_process(loop, item)) {
    case OpalEventLoopProcessStatusComplete: break;
    case OpalEventLoopProcessStatusIncomplete:
        // Still ready: back of the queue, so the other ready objects go first.
        event_loop_item_notify(item);
        break;
    case OpalEventLoopProcessStatusFreeLater: free(item); break;
    default: opal_crash();
    }

    // One item per pass: timers, the tick and custom events get their turn
    // before the next one.
    bool more;
    {
        OpalEventLoopCritical critical;
        more = !loop->waiting_list.empty();
    }
    if (more) {
        opal_event_loop_raise(loop, OpalEventLoopFlagEvent);
    }
}

void event_loop_process_pending(OpalEventLoop* loop) {
    while (OpalEventLoopPendingQueueItem* entry = loop->pending_queue.tail) {
        loop->pending_queue.remove(entry);
        OpalEventLoopPendingCallback callback = entry->callback;
        void* context = entry->context;
        free(entry);
        callback(context);
    }
}

void event_loop_process_custom(OpalEventLoop* loop) {
    if (!loop->custom.callback) return; // the bits stay until a callback exists
    uint32_t events;
    {
        OpalEventLoopCritical critical;
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    loop->custom.callback(events, loop->custom.context);
}

bool event_loop_signal_callback(uint32_t signal, void* argument, void* context) {
    (void)argument;
    opal_assert(context);
    if (signal == OpalSignalExit) {
        opal_event_loop_stop(static_cast<OpalEventLoop*>(context));
        return true;
    }
    return false;
}

} // namespace

// --- shared with the timers ------------------------------------------------------

void opal_event_loop_check_owner(const OpalEventLoop* loop) {
    opal_check(loop);
    opal_check(loop->thread_id == opal_thread_get_current_id());
}

void opal_event_loop_raise(OpalEventLoop* loop, uint32_t flags) {
    if (opal_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        xTaskGenericNotifyFromISR(event_loop_task(loop), kEventLoopNotifyIndex, flags, eSetBits, nullptr, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskGenericNotify(event_loop_task(loop), kEventLoopNotifyIndex, flags, eSetBits, nullptr);
    }
}

// --- public functions ---------------------------------------------------------------

OpalEventLoop* opal_event_loop_alloc(void) {
    OpalThread* thread = opal_thread_get_current();
    opal_check(thread);

    auto* loop = static_cast<OpalEventLoop*>(calloc(1, sizeof(OpalEventLoop)));
    loop->thread_id = opal_thread_get_current_id();
    loop->state = OpalEventLoopStateStopped;

    // Bits left on the slot by an earlier loop of this thread are not ours.
    xTaskGenericNotifyStateClear(nullptr, kEventLoopNotifyIndex);
    ulTaskGenericNotifyValueClear(nullptr, kEventLoopNotifyIndex, UINT32_MAX);

    if (!opal_thread_get_signal_callback(thread)) {
        opal_thread_set_signal_callback(thread, event_loop_signal_callback, loop);
    }
    return loop;
}

void opal_event_loop_free(OpalEventLoop* loop) {
    opal_event_loop_check_owner(loop);
    opal_check(loop->state == OpalEventLoopStateStopped);

    OpalThread* thread = opal_thread_get_current();
    if (opal_thread_get_signal_callback(thread) == event_loop_signal_callback &&
        opal_thread_get_signal_context(thread) == loop) {
        opal_thread_set_signal_callback(thread, nullptr, nullptr);
    }

    opal_event_loop_process_timer_queue(loop);
    opal_check(loop->timer_list.empty());
    {
        OpalEventLoopCritical critical;
        opal_check(loop->waiting_list.empty());
    }
    opal_check(loop->tree == nullptr);

    while (OpalEventLoopPendingQueueItem* entry = loop->pending_queue.pop_front()) {
        free(entry);
    }

    uint32_t flags = 0;
    if (xTaskGenericNotifyWait(kEventLoopNotifyIndex, 0, UINT32_MAX, &flags, 0) == pdTRUE && flags) {
        opal_log_print_format(
            OpalLogLevelDebug, kTag, "Some events were not processed: 0x%lx", static_cast<unsigned long>(flags));
    }
    free(loop);
}

void opal_event_loop_run(OpalEventLoop* loop) {
    opal_event_loop_check_owner(loop);
    opal_event_loop_init_tick(loop);
    loop->state = OpalEventLoopStateRunning;

    while (true) {
        uint32_t timer_wait = opal_event_loop_get_timer_wait_time(loop);
        uint32_t tick_wait = opal_event_loop_get_tick_wait_time(loop);
        uint32_t wait = timer_wait < tick_wait ? timer_wait : tick_wait;

        uint32_t flags = 0;
        if (xTaskGenericNotifyWait(kEventLoopNotifyIndex, 0, UINT32_MAX, &flags, wait) == pdTRUE) {
            if (flags & OpalEventLoopFlagStop) {
                loop->state = OpalEventLoopStateStopped;
                // Whatever arrived with the stop is served by the next run:
                // dropping it would strand waiting items, queued timer
                // requests and custom events.
                uint32_t rest = flags & OpalEventLoopFlagAll & ~uint32_t{OpalEventLoopFlagStop};
                if (rest) {
                    opal_event_loop_raise(loop, rest);
                }
                return;
            }
            if (flags & OpalEventLoopFlagEvent) event_loop_process_waiting_item(loop);
            if (flags & OpalEventLoopFlagTimer) opal_event_loop_process_timer_queue(loop);
            if (flags & OpalEventLoopFlagPending) event_loop_process_pending(loop);
            if (flags & OpalEventLoopFlagCustom) event_loop_process_custom(loop);
        }

        // Due timers take precedence over the tick.
        if (!opal_event_loop_process_expired_timers(loop)) {
            opal_event_loop_process_tick(loop);
        }
    }
}

void opal_event_loop_stop(OpalEventLoop* loop) {
    opal_check(loop);
    opal_event_loop_raise(loop, OpalEventLoopFlagStop);
}

void opal_event_loop_subscribe_message_queue(OpalEventLoop* loop, OpalMessageQueue* queue, OpalEventLoopEvent event,
    OpalEventLoopEventCallback callback, void* context) {
    event_loop_subscribe(loop, reinterpret_cast<OpalEventLoopObject*>(queue), &opal_message_queue_event_loop_contract,
        event, callback, context);
}

void opal_event_loop_subscribe_stream_buffer(OpalEventLoop* loop, OpalStreamBuffer* buffer, OpalEventLoopEvent event,
    OpalEventLoopEventCallback callback, void* context) {
    event_loop_subscribe(loop, reinterpret_cast<OpalEventLoopObject*>(buffer), &opal_stream_buffer_event_loop_contract,
        event, callback, context);
}

void opal_event_loop_subscribe_semaphore(OpalEventLoop* loop, OpalSemaphore* semaphore, OpalEventLoopEvent event,
    OpalEventLoopEventCallback callback, void* context) {
    event_loop_subscribe(loop, reinterpret_cast<OpalEventLoopObject*>(semaphore), &opal_semaphore_event_loop_contract,
        event, callback, context);
}

void opal_event_loop_unsubscribe(OpalEventLoop* loop, OpalEventLoopObject* object) {
    opal_event_loop_check_owner(loop);

    OpalEventLoopItem** tree_slot = event_loop_tree_find_slot(loop, object);
    OpalEventLoopItem* item = *tree_slot;
    opal_check(item && item->object == object);
    opal_check(item->owner == loop);
    *tree_slot = item->tree_next;
    item->tree_next = nullptr;

    bool slot_was_ours;
    {
        OpalEventLoopCritical critical;
        OpalEventLoopItem** link_slot =
            event_loop_link_slot(item->contract->get_link(object), item->event & OpalEventLoopEventMask);
        slot_was_ours = *link_slot == item;
        if (slot_was_ours) *link_slot = nullptr;
        if (loop->waiting_list.contains(item)) {
            loop->waiting_list.remove(item);
        }
    }
    opal_check(slot_was_ours);

    if (loop->current_item == item) {
        item->owner = nullptr; // released by the processing step after the callback
    } else {
        free(item);
    }
}

void opal_event_loop_set_custom_event_callback(
    OpalEventLoop* loop, OpalEventLoopCustomCallback callback, void* context) {
    opal_event_loop_check_owner(loop);
    opal_check(callback);
    bool pending;
    {
        OpalEventLoopCritical critical;
        loop->custom.callback = callback;
        loop->custom.context = context;
        pending = loop->custom.events != 0;
    }
    if (pending) {
        opal_event_loop_raise(loop, OpalEventLoopFlagCustom);
    }
}

void opal_event_loop_set_custom_event(OpalEventLoop* loop, uint32_t events) {
    opal_check(loop);
    {
        OpalEventLoopCritical critical;
        loop->custom.events |= events;
    }
    opal_event_loop_raise(loop, OpalEventLoopFlagCustom);
}

void opal_event_loop_link_notify(OpalEventLoopLink* link, OpalEventLoopEvent event) {
    opal_assert(link);
    OpalEventLoopCritical critical;
    OpalEventLoopItem* item = *event_loop_link_slot(link, event);
    if (item) {
        event_loop_item_notify(item);
    }
}
