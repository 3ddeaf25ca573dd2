// What the kernel's modules (tasks, queues, event groups, stream buffers,
// timers) share inside the kernel. Not for callers of the kernel.
//
// Rule: every function here runs with kernel interrupts masked (inside a
// critical section or an interrupt's saved mask), except where noted.
#pragma once

#include "FreeRTOS.h"
#include "kernel_list.h"
#include "task.h"

// The 64-bit tick count (the 32-bit tick count is its low half).
uint64_t kernel_tick_now();

// Puts the calling task on `event_list` ordered by priority (highest first),
// then blocks it for `ticks` (portMAX_DELAY: without time-out) and requests
// the switch, which happens when the caller's critical section ends.
void kernel_task_wait_on_event_list(KernelList* event_list, TickType_t ticks);
// As above but appends (no priority order) and stores `item_value` in the
// task's event item (event groups keep the awaited bits there).
void kernel_task_wait_on_unordered_event_list(KernelList* event_list, uint64_t item_value, TickType_t ticks);
// Blocks the calling task for `ticks` with no event list (notifications).
void kernel_task_block_current(TickType_t ticks);
// Wakes the first waiter of `event_list`. Returns true when it has a higher
// priority than the running task (a switch is then due; the caller yields,
// or reports it through pxHigherPriorityTaskWoken). False for an empty list.
bool kernel_task_wake_from_event_list(KernelList* event_list);
// Wakes the task owning `item`, storing `item_value` in the item first.
bool kernel_task_wake_event_item(KernelListItem* item, uint64_t item_value);
// Reads and resets the calling task's event item value.
uint64_t kernel_task_take_event_item_value();

// Mutex priority inheritance (the holder is raised to the waiter's priority
// while the waiter waits). Returns true when the holder was raised.
bool kernel_task_priority_inherit(TaskHandle_t holder);
// The holder gives its last held mutex back: drops to its base priority.
// Returns true when a switch is due.
bool kernel_task_priority_disinherit(TaskHandle_t holder);
// A waiter timed out: the holder drops to the highest priority still
// waiting (or its base priority).
void kernel_task_priority_disinherit_after_timeout(TaskHandle_t holder, UBaseType_t highest_waiting_priority);
// Counts a mutex taken by the calling task and returns the task.
TaskHandle_t kernel_task_mutex_taken();
UBaseType_t kernel_task_priority_of_event_list_head(KernelList* event_list);

// Notes that a switch is due once the scheduler runs again (from an
// interrupt while the scheduler is suspended).
void kernel_task_yield_pending();
bool kernel_scheduler_is_running();
