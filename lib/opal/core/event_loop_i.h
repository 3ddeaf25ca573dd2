// Event loop internals shared by the loop (event_loop.cpp) and its timers
// (event_loop_timer.cpp). Nothing outside those two files includes this.
//
// The one rule: the waiting list, the link slots and `custom.events` are
// reached from other threads and from interrupt handlers, so every access to
// them is inside a critical section; everything else belongs to the owning
// thread alone.
#pragma once

#include <cstdint>

#include "event_loop.h"
#include "event_loop_timer.h"
#include "kernel.h"

// --- intrusive doubly linked list -------------------------------------------
// The links live in the element, so queuing and waking allocate nothing. An
// element is in the list when either link is set or it is the only element.
template <typename T, T* T::*Prev, T* T::*Next>
struct OpalEventLoopList {
    T* head;
    T* tail;

    bool empty() const { return head == nullptr; }

    bool contains(const T* node) const { return node->*Prev != nullptr || node->*Next != nullptr || head == node; }

    // Inserts `node` right after `position`, or at the front when `position`
    // is null.
    void insert_after(T* position, T* node) {
        T* next = position ? position->*Next : head;
        node->*Prev = position;
        node->*Next = next;
        if (position) {
            position->*Next = node;
        } else {
            head = node;
        }
        if (next) {
            next->*Prev = node;
        } else {
            tail = node;
        }
    }

    void push_back(T* node) { insert_after(tail, node); }

    void remove(T* node) {
        if (node->*Prev) {
            (node->*Prev)->*Next = node->*Next;
        } else {
            head = node->*Next;
        }
        if (node->*Next) {
            (node->*Next)->*Prev = node->*Prev;
        } else {
            tail = node->*Prev;
        }
        node->*Prev = nullptr;
        node->*Next = nullptr;
    }

    T* pop_front() {
        T* node = head;
        if (node) remove(node);
        return node;
    }
};

// --- subscription item --------------------------------------------------------
// One heap block per subscribed object. `owner` is cleared when the item is
// unsubscribed while its own callback runs; the loop frees it afterwards.
struct OpalEventLoopItem {
    OpalEventLoop* owner;
    OpalEventLoopEvent event; // one direction plus the Edge/Once flags
    OpalEventLoopObject* object;
    const OpalEventLoopContract* contract;
    OpalEventLoopEventCallback callback;
    void* callback_context;
    OpalEventLoopItem* waiting_prev; // both null while not waiting
    OpalEventLoopItem* waiting_next;
    OpalEventLoopItem* tree_next; // subscription map, ascending object address
};

using OpalEventLoopWaitingList =
    OpalEventLoopList<OpalEventLoopItem, &OpalEventLoopItem::waiting_prev, &OpalEventLoopItem::waiting_next>;

// --- timer ------------------------------------------------------------------------
struct OpalEventLoopTimer {
    OpalEventLoop* owner;
    OpalEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;               // current period in ticks
    uint32_t start_time;             // tick count at which the current period began
    uint32_t next_interval;          // period used by the next applied start
    OpalEventLoopTimer* active_prev; // membership in `timer_list`
    OpalEventLoopTimer* active_next;
    OpalEventLoopTimer* request_prev; // membership in `timer_queue`
    OpalEventLoopTimer* request_next;
    OpalEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

using OpalEventLoopTimerList =
    OpalEventLoopList<OpalEventLoopTimer, &OpalEventLoopTimer::active_prev, &OpalEventLoopTimer::active_next>;
using OpalEventLoopTimerQueue =
    OpalEventLoopList<OpalEventLoopTimer, &OpalEventLoopTimer::request_prev, &OpalEventLoopTimer::request_next>;

// --- pending callbacks ------------------------------------------------------------
struct OpalEventLoopPendingQueueItem {
    OpalEventLoopPendingCallback callback;
    void* context;
    OpalEventLoopPendingQueueItem* prev;
    OpalEventLoopPendingQueueItem* next;
};

using OpalEventLoopPendingQueue = OpalEventLoopList<OpalEventLoopPendingQueueItem, &OpalEventLoopPendingQueueItem::prev,
    &OpalEventLoopPendingQueueItem::next>;

// --- tick and custom events -------------------------------------------------------
struct OpalEventLoopTick {
    uint32_t interval;
    uint32_t prev_time;                 // tick count of the last tick served
    OpalEventLoopTickCallback callback; // null: no tick
    void* callback_context;
};

struct OpalEventLoopCustom {
    uint32_t events; // accumulated bits, taken by the owning thread
    OpalEventLoopCustomCallback callback;
    void* context;
};

// --- the loop -----------------------------------------------------------------------
struct OpalEventLoop {
    OpalThreadId thread_id;
    volatile OpalEventLoopState state;
    OpalEventLoopItem* volatile current_item; // item whose callback runs now
    OpalEventLoopItem* tree;                  // subscriptions, ascending object address
    OpalEventLoopWaitingList waiting_list;
    OpalEventLoopTimerList timer_list;   // ascending remaining time
    OpalEventLoopTimerQueue timer_queue; // pending requests, oldest first
    OpalEventLoopPendingQueue pending_queue;
    OpalEventLoopTick tick;
    OpalEventLoopCustom custom;
};

// Scoped critical section: the waiting list, link slots and custom bits are
// shared with other threads and interrupt handlers.
class OpalEventLoopCritical {
public:
    OpalEventLoopCritical() : info_(__opal_critical_enter()) {}
    ~OpalEventLoopCritical() { __opal_critical_exit(info_); }
    OpalEventLoopCritical(const OpalEventLoopCritical&) = delete;
    OpalEventLoopCritical& operator=(const OpalEventLoopCritical&) = delete;

private:
    __OpalCriticalInfo info_;
};

// Crashes (code 2) for a null loop or a caller other than the owning thread.
void opal_event_loop_check_owner(const OpalEventLoop* loop);

// Raises notification bits on the owning thread's event-loop slot; safe from
// any thread and from interrupt handlers.
void opal_event_loop_raise(OpalEventLoop* loop, uint32_t flags);
