// Kernel glue: interrupt-context tests, ticks, delays, critical sections and
// the memory the runtime hands to the kernel for its own tasks.

#include "kernel.h"

#include <FreeRTOS.h>
#include <task.h>

#include "check.h"
#include "kernel_hooks.h"
#include "memmgr.h"
#include "opal_hal/opal_hal_mpu.h"
#include "opal_hal/regs/core_cm33.h"
#include "thread.h"

// --- constants ---------------------------------------------------------------

namespace {

constexpr uint32_t kIdleTaskStackWords = 128;  // 512 bytes
constexpr uint32_t kTimerTaskStackWords = 256; // 1024 bytes
// ms × 1000 must stay within the microsecond delay's argument.
constexpr uint32_t kMaxMsPerMicrosecondDelay = UINT32_MAX / 1000;

// The kernel's own tasks and their stacks, as handed to the kernel.
struct KernelTaskMemory {
    StaticTask_t* tcb;
    StackType_t* stack;
};
KernelTaskMemory idle_task_memory = {};
KernelTaskMemory timer_task_memory = {};

KernelTaskMemory kernel_task_memory_alloc(uint32_t stack_words) {
    KernelTaskMemory memory;
    memory.tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
    memory.stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(stack_words * sizeof(StackType_t)));
    return memory;
}

// The lowest address of the stack of `task`, or null when it is unknown.
uint32_t* task_stack_start(TaskHandle_t task) {
    OpalThread* thread = opal_thread_get_current();
    if (thread != nullptr) return opal_thread_get_stack_start(thread);
    if (task == reinterpret_cast<TaskHandle_t>(idle_task_memory.tcb)) return idle_task_memory.stack;
    if (task == reinterpret_cast<TaskHandle_t>(timer_task_memory.tcb)) return timer_task_memory.stack;
    return nullptr;
}

} // namespace

// --- public functions ----------------------------------------------------------

bool opal_kernel_is_exception(void) { return __get_IPSR() != 0; }

bool opal_kernel_is_irq_or_masked(void) {
    if (__get_IPSR() != 0) return true;
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED && __get_PRIMASK() != 0;
}

bool opal_kernel_is_running(void) { return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING; }

uint32_t opal_get_tick(void) {
    return opal_kernel_is_irq_or_masked() ? xTaskGetTickCountFromISR() : xTaskGetTickCount();
}

uint32_t opal_ms_to_ticks(uint32_t ms) { return ms; }

void opal_delay_tick(uint32_t ticks) {
    opal_check(!opal_kernel_is_irq_or_masked());
    opal_check(xTaskGetCurrentTaskHandle() != xTaskGetIdleTaskHandle());
    if (ticks == 0) {
        taskYIELD();
    } else {
        vTaskDelay(ticks);
    }
}

void opal_delay_ms(uint32_t ms) {
    if (!opal_kernel_is_irq_or_masked() && opal_kernel_is_running()) {
        // One tick more, so that at least `ms` whole milliseconds pass
        // whatever the phase of the current tick.
        const uint32_t ticks = (ms >= 1 && ms <= 4294967293u) ? ms + 1 : ms;
        opal_delay_tick(ticks);
        return;
    }
    // Busy wait in chunks, so the microsecond count never overflows.
    while (ms > 0) {
        const uint32_t chunk = ms < kMaxMsPerMicrosecondDelay ? ms : kMaxMsPerMicrosecondDelay;
        opal_delay_us(chunk * 1000);
        ms -= chunk;
    }
}

__OpalCriticalInfo __opal_critical_enter(void) {
    __OpalCriticalInfo info = {};
    info.from_isr = opal_kernel_is_irq_or_masked();
    info.kernel_running = opal_kernel_is_running();
    if (info.from_isr) {
        info.isrm = taskENTER_CRITICAL_FROM_ISR();
    } else if (info.kernel_running) {
        taskENTER_CRITICAL();
    } else {
        __disable_irq();
    }
    return info;
}

void __opal_critical_exit(__OpalCriticalInfo info) {
    if (info.from_isr) {
        taskEXIT_CRITICAL_FROM_ISR(info.isrm);
    } else if (info.kernel_running) {
        taskEXIT_CRITICAL();
    } else {
        __enable_irq();
    }
}

extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words) {
    idle_task_memory = kernel_task_memory_alloc(kIdleTaskStackWords);
    *tcb = idle_task_memory.tcb;
    *stack = idle_task_memory.stack;
    *stack_words = kIdleTaskStackWords;
}

extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words) {
    timer_task_memory = kernel_task_memory_alloc(kTimerTaskStackWords);
    *tcb = timer_task_memory.tcb;
    *stack = timer_task_memory.stack;
    *stack_words = kTimerTaskStackWords;
}

namespace {

// Moves the stack guard to the task the kernel just switched to. A runtime
// thread is known from its first run on (its thread-local slot is set by the
// thread's own body); the kernel's idle and timer tasks by their memory.
void stack_guard_follow_current_task() {
    uint32_t* stack = task_stack_start(xTaskGetCurrentTaskHandle());
    if (stack != nullptr) opal_hal_mpu_set_stack_protection(stack);
}

} // namespace

void opal_kernel_stack_guard_init(void) { opal_kernel_set_task_switch_hook(stack_guard_follow_current_task); }

extern "C" void bramble_kernel_assert_failed(void) { opal_crash("FreeRTOS Assert"); }
