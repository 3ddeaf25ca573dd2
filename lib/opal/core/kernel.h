// Kernel glue: interrupt-context tests, ticks, delays and critical sections.
//
// "Interrupt context" for the runtime means: an exception handler is running,
// or (once the scheduler has been started) interrupts are masked.
#pragma once

#include <stdint.h>

// True in an exception; after the scheduler start also when PRIMASK is set.
bool opal_kernel_is_irq_or_masked(void);
// True while the scheduler runs (not merely started and suspended).
bool opal_kernel_is_running(void);
// True while an exception handler is running.
bool opal_kernel_is_exception(void);

// Kernel tick count; one tick is one millisecond.
uint32_t opal_get_tick(void);
uint32_t opal_ms_to_ticks(uint32_t ms);

// Crash in interrupt or masked context and in the kernel's idle task; 0 yields.
void opal_delay_tick(uint32_t ticks);
// In a thread: sleeps ms + 1 ticks (so at least ms full milliseconds pass);
// otherwise busy-waits.
void opal_delay_ms(uint32_t ms);
// Busy wait by the hardware timer.
void opal_delay_us(uint32_t us);

// From now on every context switch moves the stack guard (opal_init).
void opal_kernel_stack_guard_init(void);

typedef struct {
    uint32_t isrm;       // interrupt mask to restore
    bool from_isr;       // entered in an exception or with interrupts masked
    bool kernel_running; // the scheduler was running
} __OpalCriticalInfo;

__OpalCriticalInfo __opal_critical_enter(void);
void __opal_critical_exit(__OpalCriticalInfo info);

#define OPAL_CRITICAL_ENTER() __OpalCriticalInfo __opal_critical_info = __opal_critical_enter()
#define OPAL_CRITICAL_EXIT() __opal_critical_exit(__opal_critical_info)
