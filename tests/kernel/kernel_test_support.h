// Support for kernel tests: each test boots the virtual device on a setup
// function that creates tasks and starts the scheduler, lets it run until
// everything waits (or a limit), and then checks the trace the tasks wrote.
//
// The kernel tests link only the kernel and the simulation libraries, so the
// memory hooks and the kernel assert are defined here: an assert ends the
// run as a crash with the message "FreeRTOS Assert".
#pragma once

#include <cstdint>
#include <string>

#include "FreeRTOS.h"
#include "sim/device/sim_device.h"
#include "task.h"

// The trace: one line per kernel_trace call, "<tick> <text>".
void kernel_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
const std::string& kernel_trace_text();

// Boots the device on `setup` (which must start the scheduler) and returns
// when the run ends; the default limit is one virtual minute.
SimDeviceResult kernel_run(void (*setup)(), uint64_t time_limit_ns = 60ull * 1000000000ull);

// Static task memory for tests: a task with its stack, created on demand.
struct KernelTestTask {
    StaticTask_t tcb;
    StackType_t stack[512];
    TaskHandle_t handle;
};
TaskHandle_t kernel_test_task_start(
    KernelTestTask* task, const char* name, UBaseType_t priority, TaskFunction_t body, void* parameter = nullptr);

constexpr uint64_t kMs = 1000000ull; // nanoseconds in a millisecond

// Device interrupt `irqn` with `handler`, at NVIC priority byte `priority`
// (0xA0: level 10, allowed to call the kernel), raised at virtual time
// `at_ns`. Call from firmware context or the setup.
void kernel_test_irq_at(uint64_t at_ns, int irqn, void (*handler)(), uint8_t priority = 0xA0);
// Ends the interrupt handler: requests the switch when a task was woken.
inline void kernel_test_isr_exit(BaseType_t woken) { portYIELD_FROM_ISR(woken); }
