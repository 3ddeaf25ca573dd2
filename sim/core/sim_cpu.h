// The virtual CPU: virtual time, scheduled hardware events and interrupts.
//
// Contract shared by the kernel's host port and every hardware model (the
// kernel port implements it; models only call it):
//  - Virtual time is a 64-bit nanosecond clock. It advances only when every
//    firmware thread waits (the clock jumps to the next scheduled event or
//    kernel wake-up) or when firmware busy-waits (sim_cpu_spend_ns).
//  - Events run in time order, then in the order they were scheduled, on the
//    host thread that is advancing time, never concurrently with firmware.
//  - Interrupts are pending bits per IRQ number with NVIC priorities, PRIMASK
//    and BASEPRI. Pending, enabled, unmasked interrupts are taken at the
//    kernel's preemption points, at every register access and while time
//    advances; the handler runs with the "exception active" state set
//    (IPSR = 16 + irqn) on the host thread of the interrupted context.
#pragma once

#include <cstdint>

// --- time --------------------------------------------------------------------
uint64_t sim_clock_now_ns();
// Busy-wait: the running firmware context spends `ns` of virtual time.
// Events and interrupts that fall due meanwhile are processed.
void sim_cpu_spend_ns(uint64_t ns);
// Takes pending interrupts now if the current masking allows.
void sim_cpu_checkpoint();

// --- events ------------------------------------------------------------------
using SimEventFn = void (*)(void* context);
// Schedules fn(context) at absolute virtual time `at_ns` (not before now).
// Returns an id for sim_event_cancel (never 0).
uint64_t sim_event_schedule_at(uint64_t at_ns, SimEventFn fn, void* context);
uint64_t sim_event_schedule_in(uint64_t delay_ns, SimEventFn fn, void* context);
// Returns false when the event already ran or was cancelled.
bool sim_event_cancel(uint64_t id);

// --- interrupts ----------------------------------------------------------------
// Sets the pending bit of device interrupt `irqn` (0-based, as NVIC numbers).
void sim_irq_set_pending(int irqn);
