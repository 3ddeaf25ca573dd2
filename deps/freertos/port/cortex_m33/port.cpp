// Kernel port of the Cortex-M33 (device half): first-task start, context
// switch, tick, critical sections, yields.
//
// Method: tasks run in thread mode on the process stack (PSP); handlers and
// the start-up code use the main stack (MSP). SVC starts the first task: its
// handler loads the task's saved context and returns into it. PendSV, at the
// least urgent level, is the context switch: it pushes r4-r11, EXC_RETURN and
// the task's stack limit (and s16-s31 when the task's frame holds FP state:
// the processor stacks s0-s15 lazily itself), lets the kernel choose the next
// task with kernel interrupts masked, and pops the same from the incoming
// task's stack. Critical sections raise BASEPRI to
// configMAX_SYSCALL_INTERRUPT_PRIORITY, so more urgent interrupts keep
// running; handlers at those levels must not call the kernel. Frame layout,
// EXC_RETURN and priority rules are in port_frame.h.
//
// PSPLIM holds the running task's lowest stack address, so a task that pushes
// below its stack takes a usage fault instead of overwriting its neighbour
// (the runtime's MPU guard on the stack's last 32 bytes catches most
// overflows before that).

#include <stdint.h>

#include "FreeRTOS.h"
#include "port_frame.h"
#include "task.h"

#if !defined(__arm__)
#error "the Cortex-M33 port builds for the device only"
#endif

// --- constants ----------------------------------------------------------------

namespace {

// Core registers at their architectural addresses.
volatile uint32_t& reg32(uint32_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }
volatile uint8_t& reg8(uint32_t address) { return *reinterpret_cast<volatile uint8_t*>(address); }

constexpr uint32_t kIcsr = 0xE000ED04u;
constexpr uint32_t kIcsrPendSvSet = 1u << 28;
constexpr uint32_t kIcsrPendSvClear = 1u << 27;
constexpr uint32_t kIcsrPendStClear = 1u << 25;
constexpr uint32_t kAircr = 0xE000ED0Cu;
constexpr uint32_t kAircrPrigroupShift = 8;
constexpr uint32_t kAircrPrigroupMask = 7u;
constexpr uint32_t kSysTickCtrl = 0xE000E010u;
constexpr uint32_t kSysTickLoad = 0xE000E014u;
constexpr uint32_t kSysTickVal = 0xE000E018u;
constexpr uint32_t kSysTickEnable = 1u << 0;
constexpr uint32_t kSysTickInterrupt = 1u << 1;
constexpr uint32_t kSysTickProcessorClock = 1u << 2;
constexpr uint32_t kFpccr = 0xE000EF34u;
constexpr uint32_t kFpccrLazyStacking = (1u << 31) | (1u << 30); // ASPEN, LSPEN

constexpr uint32_t kExceptionNmi = 2;
constexpr uint32_t kExceptionHardFault = 3;
constexpr uint32_t kExceptionSvc = 11;
constexpr uint32_t kExceptionPendSv = 14;
constexpr uint32_t kExceptionSysTick = 15;
constexpr uint32_t kFirstDeviceException = 16;

// --- state ------------------------------------------------------------------------

// Kernel interrupts stay masked from the first critical section before the
// scheduler starts until the first task runs.
uint32_t critical_nesting = 0xAAAAAAAAu;
bool first_task_started = false;
// What a new task's EXC_RETURN becomes (learnt from SVC's entry).
uint32_t task_exc_return = kPortExcReturnUnset;

// --- internal helpers ---------------------------------------------------------------

inline uint32_t read_ipsr() {
    uint32_t value;
    __asm volatile("mrs %0, ipsr" : "=r"(value));
    return value;
}

// Where a task function that returns ends up: a task must never return.
void task_exit_trap() {
    bramble_kernel_assert_failed();
    for (;;) {}
}

uint32_t* current_top_of_stack() { return *reinterpret_cast<uint32_t**>(pxCurrentTCB); }

// A task about to run for the first time gets its EXC_RETURN now.
uint32_t* prepare_current_task() {
    uint32_t* top = current_top_of_stack();
    if (top[kPortFrameExcReturn] == kPortExcReturnUnset) top[kPortFrameExcReturn] = task_exc_return;
    return top;
}

// Resets the main stack to its top (main's frames are never returned to),
// leaves thread mode with no FP context on MSP, unmasks interrupts but the
// kernel's levels, and starts the first task.
__attribute__((naked, noreturn)) void start_first_task() {
    __asm volatile(
        "ldr r0, =0xE000ED08\n" // VTOR: the vector table's first word is the main stack's top
        "ldr r0, [r0]\n"
        "ldr r0, [r0]\n"
        "msr msp, r0\n"
        "movs r0, #0\n"
        "msr control, r0\n" // privileged, MSP, FPCA clear
        "isb\n"
        "movs r0, %0\n"
        "msr basepri, r0\n"
        "cpsie i\n"
        "cpsie f\n"
        "dsb\n"
        "isb\n"
        "svc 0\n"
        "b .\n"
        ".ltorg\n" ::"i"(kPortCriticalBasepri)
        : "memory");
}

} // namespace

// --- handlers -------------------------------------------------------------------------

extern "C" {

// Called by SVC_Handler with the EXC_RETURN it was entered with; returns the
// first task's saved context. BASEPRI may drop here: nothing at a kernel
// level can preempt SVC, so the first task is the first to see it low.
__attribute__((used)) uint32_t* port_cm33_first_task(uint32_t svc_exc_return) {
    // SVC starts the first task and serves nothing else.
    configASSERT(!first_task_started);
    first_task_started = true;
    task_exc_return = port_task_exc_return(svc_exc_return);
    traceTASK_SWITCHED_IN();
    uint32_t* top = prepare_current_task();
    vClearInterruptMask(0);
    return top;
}

// Called by PendSV_Handler with the outgoing task's saved stack pointer;
// returns the incoming task's.
__attribute__((used)) uint32_t* port_cm33_switch(uint32_t* top) {
    *reinterpret_cast<uint32_t**>(pxCurrentTCB) = top;
    const uint32_t mask = ulSetInterruptMask();
    vTaskSwitchContext();
    vClearInterruptMask(mask);
    return prepare_current_task();
}

// Both handlers end here with a task's saved stack pointer in r0: pops what
// PendSV pushed and returns into the task.
__attribute__((naked, used)) void port_cm33_resume(void) {
    __asm volatile(
        "ldmia r0!, {r1, r4-r11, lr}\n"
        "tst lr, #0x10\n"
        "it eq\n"
        "vldmiaeq r0!, {s16-s31}\n"
        "msr psplim, r1\n"
        "msr psp, r0\n"
        "isb\n"
        "bx lr\n");
}

__attribute__((naked)) void SVC_Handler(void) {
    __asm volatile(
        "mov r0, lr\n"
        "bl port_cm33_first_task\n"
        "b port_cm33_resume\n");
}

__attribute__((naked)) void PendSV_Handler(void) {
    __asm volatile(
        "mrs r0, psp\n"
        "isb\n"
        "tst lr, #0x10\n"
        "it eq\n"
        "vstmdbeq r0!, {s16-s31}\n" // the outgoing task's FP state (s0-s15 are in its frame)
        "mrs r1, psplim\n"
        "stmdb r0!, {r1, r4-r11, lr}\n"
        "bl port_cm33_switch\n"
        "b port_cm33_resume\n");
}

// --- port functions ---------------------------------------------------------------------

StackType_t* pxPortInitialiseStack(
    StackType_t* pxTopOfStack, StackType_t* pxEndOfStack, TaskFunction_t pxCode, void* pvParameters) {
    return port_initial_context(pxTopOfStack, uint32_t(uintptr_t(pxEndOfStack)), uint32_t(uintptr_t(pxCode)),
        uint32_t(uintptr_t(&task_exit_trap)), uint32_t(uintptr_t(pvParameters)));
}

BaseType_t xPortStartScheduler(void) {
    configASSERT(port_priority_group_is_valid((reg32(kAircr) >> kAircrPrigroupShift) & kAircrPrigroupMask));
    reg8(port_system_priority_address(kExceptionPendSv)) = uint8_t(kPortKernelPriorityByte);
    reg8(port_system_priority_address(kExceptionSysTick)) = uint8_t(kPortKernelPriorityByte);
    reg8(port_system_priority_address(kExceptionSvc)) = uint8_t(kPortSvcPriorityByte);

    // The tick, from the processor clock. Nothing may be pending from before:
    // a PendSV taken before the first task has a context would save one on
    // a process stack that does not exist.
    reg32(kSysTickCtrl) = 0;
    reg32(kSysTickLoad) = port_systick_reload(configCPU_CLOCK_HZ, configTICK_RATE_HZ);
    reg32(kSysTickVal) = 0;
    reg32(kIcsr) = kIcsrPendSvClear | kIcsrPendStClear;
    reg32(kSysTickCtrl) = kSysTickProcessorClock | kSysTickInterrupt | kSysTickEnable;

    // A task that uses the FPU gets the extended frame, its s0-s15 stacked
    // only when a handler uses the FPU too.
    reg32(kFpccr) |= kFpccrLazyStacking;

    critical_nesting = 0;
    start_first_task();
}

void vPortEndScheduler(void) {
    // The scheduler runs until the device resets.
    bramble_kernel_assert_failed();
}

void xPortSysTickHandler(void) {
    const uint32_t mask = ulSetInterruptMask();
    if (xTaskIncrementTick() != pdFALSE) reg32(kIcsr) = kIcsrPendSvSet;
    vClearInterruptMask(mask);
}

void vPortYield(void) {
    reg32(kIcsr) = kIcsrPendSvSet;
    __asm volatile(
        "dsb\n"
        "isb\n" ::
            : "memory");
}

uint32_t ulSetInterruptMask(void) {
    uint32_t old;
    __asm volatile(
        "mrs %0, basepri\n"
        "msr basepri, %1\n"
        "dsb\n"
        "isb\n"
        : "=&r"(old)
        : "r"(kPortCriticalBasepri)
        : "memory");
    return old;
}

void vClearInterruptMask(uint32_t ulMask) {
    __asm volatile(
        "msr basepri, %0\n"
        "dsb\n"
        "isb\n" ::"r"(ulMask)
        : "memory");
}

void vPortEnterCritical(void) {
    (void)ulSetInterruptMask();
    critical_nesting++;
    // The task-level critical section is not for interrupt handlers (they
    // use the _FROM_ISR form, which nests by saving the mask).
    if (critical_nesting == 1) configASSERT(read_ipsr() == 0);
}

void vPortExitCritical(void) {
    configASSERT(critical_nesting > 0);
    critical_nesting--;
    if (critical_nesting == 0) vClearInterruptMask(0);
}

uint32_t ulPortCriticalNesting(void) { return critical_nesting; }

BaseType_t xPortIsInsideInterrupt(void) { return read_ipsr() != 0 ? pdTRUE : pdFALSE; }

void vPortValidateInterruptPriority(void) {
    const uint32_t exception = read_ipsr();
    if (exception == 0) return;
    // NMI and HardFault have fixed priorities above every kernel level.
    configASSERT(exception != kExceptionNmi && exception != kExceptionHardFault);
    const uint32_t priority = exception >= kFirstDeviceException
                                  ? reg8(port_irq_priority_address(exception - kFirstDeviceException))
                                  : reg8(port_system_priority_address(exception));
    configASSERT(port_priority_is_kernel_aware(priority));
}

} // extern "C"
