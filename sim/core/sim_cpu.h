// The virtual CPU: virtual time, scheduled hardware events and interrupts.
//
// Contract shared by the kernel's host port and every hardware model
// (sim_cpu.cpp implements it; the kernel port drives PendSV, SysTick and the
// idle jumps through it; models only call it):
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
//  - Misuse a model can see (a bad interrupt number, an interrupt without a
//    handler) ends the run with SimOutcomeModelError.
#pragma once

#include <cstdint>

#include "opal_hal/regs/reg_sim.h"

// --- time --------------------------------------------------------------------
// The clock's hot state, g_sim_clock (declared with the register proxy's
// inline access in opal_hal/regs/reg_sim.h), is read inline by every
// register access and model; only sim_cpu.cpp and that access write it.

inline uint64_t sim_clock_now_ns() { return g_sim_clock.now_ns; }
// The part of sim_cpu_spend_ns that runs what falls due.
void sim_cpu_spend_ns_slow(uint64_t ns);
// Busy-wait: the running firmware context spends `ns` of virtual time.
// Events and interrupts that fall due meanwhile are processed.
inline void sim_cpu_spend_ns(uint64_t ns) {
    uint64_t end = g_sim_clock.now_ns + ns;
    if (end < g_sim_clock.quiet_until_ns) [[likely]] {
        g_sim_clock.now_ns = end;
    } else {
        sim_cpu_spend_ns_slow(ns);
    }
}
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
constexpr int kSimIrqCount = 160;
// The device interrupts' pending bits, read inline because models report
// their interrupt line after most accesses; only sim_cpu.cpp writes them.
extern constinit uint64_t g_sim_irq_pending[(kSimIrqCount + 63) / 64];
// Sets or clears the pending bit of device interrupt `irqn`, whatever it
// was (a number out of range ends the run).
void sim_irq_change_pending(int irqn, bool pending);

inline bool sim_irq_is_pending(int irqn) {
    return irqn >= 0 && irqn < kSimIrqCount && ((g_sim_irq_pending[irqn / 64] >> (irqn % 64)) & 1);
}
// Sets the pending bit of device interrupt `irqn` (0-based, as NVIC
// numbers). Setting or clearing a bit that already is so costs a load.
inline void sim_irq_set_pending(int irqn) {
    if (!sim_irq_is_pending(irqn)) sim_irq_change_pending(irqn, true);
}
inline void sim_irq_clear_pending(int irqn) {
    if (irqn < 0 || irqn >= kSimIrqCount || sim_irq_is_pending(irqn)) sim_irq_change_pending(irqn, false);
}
bool sim_irq_is_active(int irqn);
void sim_irq_enable(int irqn);
void sim_irq_disable(int irqn);
bool sim_irq_is_enabled(int irqn);
// NVIC priority byte (only the top 4 bits are implemented, as on the
// STM32U5: 0x00 most urgent ... 0xF0 least).
void sim_irq_set_priority(int irqn, uint8_t priority);
uint8_t sim_irq_get_priority(int irqn);
// Test hook: the handler of device interrupt `irqn`, in place of the
// firmware's vector table entry (null restores the table's).
void sim_irq_set_handler(int irqn, void (*handler)());

// --- the CPU's exception state -----------------------------------------------------
// Exception numbers as in IPSR: 2 NMI, 3 HardFault, 11 SVCall, 14 PendSV,
// 15 SysTick, 16 + n device interrupt n.
constexpr int kSimExceptionPendSV = 14;
constexpr int kSimExceptionSysTick = 15;
constexpr int kSimExceptionCount = 16 + kSimIrqCount;

uint32_t sim_cpu_get_primask();
void sim_cpu_set_primask(uint32_t primask); // clearing it takes pending interrupts
uint32_t sim_cpu_get_basepri();
void sim_cpu_set_basepri(uint32_t basepri); // lowering it takes pending interrupts
// 0 in thread mode, else the active exception's number.
uint32_t sim_cpu_get_ipsr();
// The running code's priority: the most urgent active exception, BASEPRI
// and PRIMASK taken together (256 in thread mode with nothing masked).
int sim_cpu_execution_priority();
// System exceptions (PendSV, SysTick, SVCall): pending bit and priority.
void sim_cpu_exception_set_pending(int exception);
bool sim_cpu_exception_is_pending(int exception);
void sim_cpu_exception_set_priority(int exception, uint8_t priority);
uint8_t sim_cpu_exception_get_priority(int exception);
void sim_cpu_exception_set_handler(int exception, void (*handler)());
// An emulated core that stacks frames and runs handlers itself: with
// `entry` set, an exception is taken only inside sim_cpu_take_exceptions
// (between two instructions), where it becomes active and `entry` is called
// with its number instead of a handler; it stays active until the core's
// exception return calls sim_cpu_exception_return. Null: host handlers.
void sim_cpu_set_exception_entry(void (*entry)(int exception));
void sim_cpu_take_exceptions();
// False when `exception` is not the most recently entered active one.
bool sim_cpu_exception_return(int exception);
// True while some exception is pending and enabled (masked or not).
bool sim_cpu_has_ready_exception();
// A context that starts on a fresh stack leaves every exception: the kernel
// port calls this when a task runs for the first time.
void sim_cpu_enter_thread_mode();
// Number of exceptions taken so far (for tests, wait-for-interrupt and
// models that keep a result until a handler may have run); read inline,
// only sim_cpu.cpp writes it.
extern constinit uint64_t g_sim_exceptions_taken;
inline uint64_t sim_cpu_exceptions_taken() { return g_sim_exceptions_taken; }

// --- waiting and time ----------------------------------------------------------------
// Moves virtual time to `at_ns` (never back), running events, ticks and
// interrupts that fall due on the way.
void sim_cpu_advance_to(uint64_t at_ns);
// WFI: waits (in virtual time) until an interrupt that could preempt the
// running code, PRIMASK aside, is pending; takes it when not masked.
void sim_cpu_wait_for_interrupt();
// Time of the earliest scheduled event, UINT64_MAX when there is none.
uint64_t sim_event_next_ns();

// --- SysTick ------------------------------------------------------------------------------
// The tick timer raises the SysTick exception every `period_ns` from now.
void sim_systick_start(uint64_t period_ns);
void sim_systick_stop();
bool sim_systick_is_running();
// Time of the next tick, UINT64_MAX when stopped.
uint64_t sim_systick_next_ns();
uint64_t sim_systick_period_ns();
// Skips the next `ticks` ticks without raising the exception (tickless idle).
void sim_systick_skip(uint64_t ticks);

// --- the run's end --------------------------------------------------------------------------
enum SimOutcome {
    SimOutcomeNone = 0,    // still running
    SimOutcomeReset,       // SYSRESETREQ written to SCB->AIRCR
    SimOutcomePowerCycle,  // the system power was switched off and on (the charger's system reset)
    SimOutcomeDfu,         // the processor entered the chip's system bootloader
    SimOutcomeCrashed,     // the firmware's crash handler halted
    SimOutcomeIdle,        // every thread waits for ever and nothing is scheduled
    SimOutcomeTimeLimit,   // the virtual time limit passed
    SimOutcomeModelError,  // a hardware model caught misuse
    SimOutcomeCut,         // a power cut (sim/device/sim_cut.h)
    SimOutcomeInterrupted, // the program running the device was told to stop
};
const char* sim_outcome_name(SimOutcome outcome);
// Ends the run: the calling firmware context never continues. Without a
// run in progress the process aborts with the message.
[[noreturn]] void sim_cpu_halt(SimOutcome outcome, const char* message);
using SimHaltHandler = void (*)(SimOutcome outcome, const char* message);
void sim_cpu_set_halt_handler(SimHaltHandler handler);
// Virtual time at which a run ends with SimOutcomeTimeLimit (default none).
void sim_cpu_set_time_limit_ns(uint64_t limit_ns);
// Back to power-on: clock 0, no events, no pending or active exceptions,
// masks clear, SysTick stopped, core registers at their reset values;
// handlers and the halt handler are kept.
void sim_cpu_reset();
// The core registers' part of the reset (sim_core_cm33.cpp).
void sim_core_cm33_reset();
// The core clock the cycle counter counts (160 MHz after the reset above);
// the clock controller's model sets it whenever the system clock changes.
void sim_core_cm33_set_core_clock_hz(uint64_t hz);
uint64_t sim_core_cm33_core_clock_hz();
