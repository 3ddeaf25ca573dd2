// Intrusive doubly linked lists of the kernel (ready, delayed and event lists).
//
// A list is circular around an end marker. Items carry a sort value and an
// owner (the task or timer they belong to) and know which list holds them, so
// removal needs no search. Sorted inserts go after the items of equal value,
// which keeps waiters of one priority in arrival order. The cursor supports
// round-robin: kernel_list_next_owner walks one step on each call.
#pragma once

#include <stdint.h>

struct KernelList;

struct KernelListItem {
    uint64_t value; // sort key: wake tick, or an inverted priority
    KernelListItem* next;
    KernelListItem* previous;
    void* owner;           // the task, timer or object holding the item
    KernelList* container; // the list holding the item, or null
};

struct KernelList {
    uint32_t count;         // items, not counting the end marker
    KernelListItem* cursor; // round-robin position (the end marker or an item)
    KernelListItem end;     // end marker, value UINT64_MAX
};

inline void kernel_list_init(KernelList* list) {
    list->count = 0;
    list->end.value = UINT64_MAX;
    list->end.next = &list->end;
    list->end.previous = &list->end;
    list->end.owner = nullptr;
    list->end.container = nullptr;
    list->cursor = &list->end;
}

inline void kernel_list_item_init(KernelListItem* item, void* owner) {
    item->value = 0;
    item->next = nullptr;
    item->previous = nullptr;
    item->owner = owner;
    item->container = nullptr;
}

inline bool kernel_list_is_empty(const KernelList* list) { return list->count == 0; }
inline KernelListItem* kernel_list_head(KernelList* list) { return list->count ? list->end.next : nullptr; }
inline void* kernel_list_head_owner(KernelList* list) { return list->count ? list->end.next->owner : nullptr; }

// Inserts before the cursor, so a round-robin walk reaches the item last.
inline void kernel_list_insert_end(KernelList* list, KernelListItem* item) {
    KernelListItem* at = list->cursor;
    item->next = at;
    item->previous = at->previous;
    at->previous->next = item;
    at->previous = item;
    item->container = list;
    list->count++;
}

// Inserts in ascending value, after every item of the same value.
inline void kernel_list_insert_sorted(KernelList* list, KernelListItem* item) {
    KernelListItem* after = &list->end;
    while (after->next != &list->end && after->next->value <= item->value) after = after->next;
    item->next = after->next;
    item->previous = after;
    after->next->previous = item;
    after->next = item;
    item->container = list;
    list->count++;
}

inline void kernel_list_remove(KernelListItem* item) {
    KernelList* list = item->container;
    if (!list) return;
    item->next->previous = item->previous;
    item->previous->next = item->next;
    if (list->cursor == item) list->cursor = item->previous;
    item->container = nullptr;
    item->next = nullptr;
    item->previous = nullptr;
    list->count--;
}

// Moves the cursor one item on (skipping the end marker) and returns the
// owner there. The list must not be empty.
inline void* kernel_list_next_owner(KernelList* list) {
    list->cursor = list->cursor->next;
    if (list->cursor == &list->end) list->cursor = list->cursor->next;
    return list->cursor->owner;
}
