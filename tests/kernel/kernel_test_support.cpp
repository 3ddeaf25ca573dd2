// Kernel test support: trace, run wrapper and the kernel's application hooks.
#include "tests/kernel/kernel_test_support.h"

#include <cstdarg>
#include <cstdio>

#include "timers.h"

namespace {

// Lines are only ever appended here, so text from an earlier run in the same process would precede
// the new lines.
std::string g_trace;
StaticTask_t g_idle_tcb;
StackType_t g_idle_stack[configIDLE_TASK_STACK_DEPTH];
StaticTask_t g_timer_tcb;
StackType_t g_timer_stack[configTIMER_TASK_STACK_DEPTH];
void (*g_setup)() = nullptr;

// Reads the setup through g_setup, which kernel_run must therefore fill before it boots the
// device.
void entry() { g_setup(); }

} // namespace

void kernel_trace(const char* format, ...) {
    char line[256];
    int n = std::snprintf(line, sizeof line, "%lu ", (unsigned long)xTaskGetTickCount());
    va_list args;
    va_start(args, format);
    // Continues over the prefix's terminator: at tick 13 the prefix "13 " makes n 3, leaving 253
    // bytes, and longer text is cut.
    std::vsnprintf(line + n, sizeof line - n, format, args);
    va_end(args);
    g_trace += line;
    g_trace += '\n';
}

const std::string& kernel_trace_text() { return g_trace; }

SimDeviceResult kernel_run(void (*setup)(), uint64_t time_limit_ns) {
    g_setup = setup;
    SimDeviceOptions options;
    options.entry = entry;
    options.time_limit_ns = time_limit_ns;
    return sim_device_run(options);
}

void kernel_test_irq_at(uint64_t at_ns, int irqn, void (*handler)(), uint8_t priority) {
    sim_irq_set_handler(irqn, handler);
    sim_irq_set_priority(irqn, priority);
    sim_irq_enable(irqn);
    // The interrupt number travels in the pointer value itself, so the event owns no memory to
    // free.
    sim_event_schedule_at(
        at_ns, [](void* n) { sim_irq_set_pending((int)(intptr_t)n); }, (void*)(intptr_t)irqn);
}

TaskHandle_t kernel_test_task_start(
    KernelTestTask* task, const char* name, UBaseType_t priority, TaskFunction_t body, void* parameter) {
    // The depth counts StackType_t elements, here 512, not bytes. The kernel uses this memory in
    // place, so `task` must outlive the created task.
    task->handle = xTaskCreateStatic(
        body, name, sizeof task->stack / sizeof task->stack[0], parameter, priority, task->stack, &task->tcb);
    return task->handle;
}

extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
    *tcb = &g_idle_tcb;
    *stack = g_idle_stack;
    *words = configIDLE_TASK_STACK_DEPTH;
}

extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
    *tcb = &g_timer_tcb;
    *stack = g_timer_stack;
    *words = configTIMER_TASK_STACK_DEPTH;
}

extern "C" void bramble_kernel_assert_failed(void) {
    // Traced before the halt ends the run, so the assert's tick is recorded.
    kernel_trace("FreeRTOS Assert");
    sim_device_halt(SimOutcomeCrashed, "FreeRTOS Assert");
}
