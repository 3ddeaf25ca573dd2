// The kernel's host port: every firmware context on one host thread.
//
// Method: every firmware context (the boot context that runs main, and each
// task) has a stack of its own, and all of them run on one host thread, the
// firmware thread: the boot context on that thread's own stack, each task as
// a fiber (a user-level context on a stack mapped for it). Only one runs at a
// time, as on the processor. A context switch is the PendSV exception of the
// virtual CPU: its handler lets the kernel choose the next task and swaps
// contexts; the outgoing context stays suspended inside the handler until it
// is switched to again, then returns from the exception as the processor
// would. A swap saves the callee-saved registers and moves the stack pointer
// (tens of nanoseconds, against several microseconds, and tens when the host
// must wake a sleeping thread, for a hand-over between host threads). The tick is the virtual CPU's SysTick; the idle task
// moves virtual time on to the next thing that can happen, skipping ticks no
// task waits for.
//
// Rule: nothing here reads the wall clock, and all firmware state is touched
// only by the firmware thread, so a run is the same every time.
#include "sim/kernel_port/port_host.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define SIM_PORT_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define SIM_PORT_ASAN_FIBERS 1
#endif
#endif

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#include "FreeRTOS.h"
#include "sim/core/sim_cpu.h"
#include "task.h"

// --- the context swap -------------------------------------------------------------------

#if defined(__x86_64__)
// sim_port_swap(save, load): pushes the callee-saved registers and the
// floating-point control words, stores the stack pointer in *save, loads
// `load` as the stack pointer and pops the same from there. A new context's
// stack is laid out as if it had been switched out just before its entry
// function (see prepare_task).
extern "C" void sim_port_swap(void** save, void* load);
asm(R"(
    .text
    .p2align 4
    .type sim_port_swap, @function
sim_port_swap:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size sim_port_swap, .-sim_port_swap
)");
#endif

// --- constants ------------------------------------------------------------------------

namespace {

constexpr uint8_t kHostStackPaint = 0x5a;
constexpr size_t kGuardBytes = 4096;
// Only the top of the host stack is painted for the high-water estimate:
// using all of it already means more than any firmware stack holds (64 KiB
// of host stack is 8192 firmware words).
constexpr size_t kPaintedBytes = 64 * 1024;

// --- types ------------------------------------------------------------------------------

struct HostContext {
#if defined(__x86_64__)
    void* sp = nullptr; // saved stack pointer while switched out
#else
    ucontext_t uc{}; // saved registers while switched out
#endif
    bool started = false; // has a stack and has been entered once
    bool dead = false;    // deleted task or finished boot context: never resumed
    void (*boot_entry)() = nullptr;
    TaskFunction_t task_entry = nullptr;
    void* parameter = nullptr;
    uint8_t* stack = nullptr; // usable host stack (above the guard page)
    size_t stack_bytes = 0;
    uintptr_t stack_start = 0; // stack pointer when the context's code began
#ifdef SIM_PORT_ASAN_FIBERS
    void* fake_stack = nullptr; // the sanitizer's record of a switched-out stack
#endif
};

// --- state ------------------------------------------------------------------------------

HostContext* g_running = nullptr; // the context on the processor
bool g_booted = false;
uint32_t g_critical_nesting = 0xaaaaaaaau; // kernel interrupts stay masked until the scheduler starts
// Every context ever made: a deleted task's stack may still be the one the
// kernel is leaving, so none is freed.
std::vector<HostContext*>* g_contexts = new std::vector<HostContext*>();

thread_local bool t_firmware_context = false;

HostContext* new_context() {
    auto* c = new HostContext();
    g_contexts->push_back(c);
    return c;
}

// --- internal helpers -------------------------------------------------------------------

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "sim kernel port: %s\n", what);
    std::abort();
}

HostContext* context_of(void* tcb) {
    StackType_t* top = *reinterpret_cast<StackType_t**>(tcb);
    HostContext* c = nullptr;
    std::memcpy(&c, top, sizeof c);
    return c;
}

void allocate_stack(HostContext* c) {
    size_t total = kSimHostStackBytes + kGuardBytes;
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) fatal("cannot map a task stack");
    mprotect(p, kGuardBytes, PROT_NONE); // an overflow faults instead of corrupting memory
    c->stack = static_cast<uint8_t*>(p) + kGuardBytes;
    c->stack_bytes = kSimHostStackBytes;
    std::memset(c->stack + c->stack_bytes - kPaintedBytes, kHostStackPaint, kPaintedBytes);
}

// The sanitizer must know which stack is in use, or it takes the other
// contexts' frames for overflows.
void note_switch_start([[maybe_unused]] HostContext* from, [[maybe_unused]] HostContext* to) {
#ifdef SIM_PORT_ASAN_FIBERS
    __sanitizer_start_switch_fiber(from->dead ? nullptr : &from->fake_stack, to->stack, to->stack_bytes);
#endif
}

void note_switch_end([[maybe_unused]] HostContext* self) {
#ifdef SIM_PORT_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(self->fake_stack, nullptr, nullptr);
#endif
}

[[noreturn]] void task_main() {
    HostContext* self = g_running;
    note_switch_end(self);
    self->stack_start = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // A task starting for the first time leaves the switch exception that
    // brought it here and runs unmasked.
    sim_cpu_enter_thread_mode();
    sim_cpu_set_basepri(0);
    self->task_entry(self->parameter);
    // A task function must never return.
    bramble_kernel_assert_failed();
    sim_cpu_halt(SimOutcomeCrashed, "a task function returned");
}

// The firmware thread: runs the boot context on its own stack.
void* firmware_thread_main(void* arg) {
    HostContext* self = static_cast<HostContext*>(arg);
    t_firmware_context = true;
    // The thread library keeps its own data at the top of the stack; usage
    // counts from here.
    self->stack_start = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    self->boot_entry();
    // main returned: on the processor it would fall into the reset
    // handler's trap loop, so nothing more happens here.
    sim_cpu_halt(SimOutcomeCrashed, "main returned");
}

void prepare_task(HostContext* c) {
    allocate_stack(c);
#if defined(__x86_64__)
    // What sim_port_swap pops, from the top down: task_main as the return
    // address (entered with the stack aligned as after a call, a null return
    // address above it ends backtraces), six registers, then the default
    // control words (MXCSR 0x1F80, x87 0x037F).
    auto top = reinterpret_cast<uintptr_t>(c->stack + c->stack_bytes) & ~uintptr_t(15);
    void** sp = reinterpret_cast<void**>(top);
    *--sp = nullptr;
    *--sp = reinterpret_cast<void*>(&task_main);
    for (int i = 0; i < 6; i++) *--sp = nullptr;
    *--sp = reinterpret_cast<void*>(uintptr_t(0x1F80) | (uintptr_t(0x037F) << 32));
    c->sp = sp;
#else
    if (getcontext(&c->uc) != 0) fatal("cannot prepare a task context");
    c->uc.uc_stack.ss_sp = c->stack;
    c->uc.uc_stack.ss_size = c->stack_bytes;
    c->uc.uc_link = nullptr; // task_main never returns
    makecontext(&c->uc, task_main, 0);
#endif
    c->started = true;
}

// Suspends the running context and resumes `to` (for ever when the running
// context is dead); returns when the running context is switched to again.
void switch_to(HostContext* to) {
    HostContext* self = g_running;
    if (to == self) return;
    if (!to->started) prepare_task(to);
    g_running = to;
    note_switch_start(self, to);
#if defined(__x86_64__)
    sim_port_swap(&self->sp, to->sp);
#else
    if (swapcontext(&self->uc, &to->uc) != 0) fatal("cannot switch task contexts");
#endif
    note_switch_end(self);
}

// PendSV: the context switch.
void pendsv_handler() {
    uint32_t mask = ulSetInterruptMask();
    vTaskSwitchContext();
    HostContext* to = context_of(pxCurrentTCB);
    vClearInterruptMask(mask);
    switch_to(to);
}

void systick_handler() { xPortSysTickHandler(); }

} // namespace

// --- boot ------------------------------------------------------------------------------------

bool sim_kernel_port_is_firmware_context() { return t_firmware_context; }

void sim_kernel_port_boot(void (*entry)()) {
    if (g_booted) fatal("the virtual device was booted twice in one process");
    g_booted = true;
    HostContext* c = new_context();
    c->boot_entry = entry;
    c->started = true;
    allocate_stack(c);
    g_running = c;
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, c->stack, c->stack_bytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attr, firmware_thread_main, c) != 0) fatal("cannot start the firmware thread");
    pthread_attr_destroy(&attr);
}

// --- port functions ----------------------------------------------------------------------------

extern "C" {

StackType_t* pxPortInitialiseStack(StackType_t* pxTopOfStack, TaskFunction_t pxCode, void* pvParameters) {
    HostContext* c = new_context();
    c->task_entry = pxCode;
    c->parameter = pvParameters;
    // The firmware stack keeps only the way to the host context; the task's
    // code runs on the host stack.
    StackType_t* slot = pxTopOfStack - 2;
    std::memcpy(slot, &c, sizeof c);
    return slot;
}

BaseType_t xPortStartScheduler(void) {
    sim_cpu_exception_set_priority(kSimExceptionPendSV, configKERNEL_INTERRUPT_PRIORITY);
    sim_cpu_exception_set_priority(kSimExceptionSysTick, configKERNEL_INTERRUPT_PRIORITY);
    sim_cpu_exception_set_handler(kSimExceptionPendSV, pendsv_handler);
    sim_cpu_exception_set_handler(kSimExceptionSysTick, systick_handler);
    g_critical_nesting = 0;
    sim_systick_start(1000000000ull / configTICK_RATE_HZ);
    // The boot context hands over to the first task and is never resumed.
    g_running->dead = true;
    switch_to(context_of(pxCurrentTCB));
    fatal("the boot context resumed after the scheduler started");
}

void vPortEndScheduler(void) { sim_cpu_halt(SimOutcomeCrashed, "the scheduler was ended"); }

void xPortSysTickHandler(void) {
    uint32_t mask = ulSetInterruptMask();
    if (xTaskIncrementTick() != pdFALSE) sim_cpu_exception_set_pending(kSimExceptionPendSV);
    vClearInterruptMask(mask);
}

void vPortYield(void) {
    sim_cpu_exception_set_pending(kSimExceptionPendSV);
    sim_cpu_checkpoint();
}

uint32_t ulSetInterruptMask(void) {
    uint32_t old = sim_cpu_get_basepri();
    sim_cpu_set_basepri(configMAX_SYSCALL_INTERRUPT_PRIORITY);
    return old;
}

void vClearInterruptMask(uint32_t ulMask) { sim_cpu_set_basepri(ulMask); }

void vPortEnterCritical(void) {
    (void)ulSetInterruptMask();
    g_critical_nesting++;
    // The task-level critical section is not for interrupt handlers (they
    // use the _FROM_ISR form, which nests by saving the mask).
    if (g_critical_nesting == 1) configASSERT(sim_cpu_get_ipsr() == 0);
}

void vPortExitCritical(void) {
    configASSERT(g_critical_nesting > 0);
    g_critical_nesting--;
    if (g_critical_nesting == 0) vClearInterruptMask(0);
}

uint32_t ulPortCriticalNesting(void) { return g_critical_nesting; }

BaseType_t xPortIsInsideInterrupt(void) { return sim_cpu_get_ipsr() != 0 ? pdTRUE : pdFALSE; }

void vPortValidateInterruptPriority(void) {
    uint32_t exception = sim_cpu_get_ipsr();
    if (exception == 0) return;
    int priority;
    if (exception >= 16) {
        priority = sim_irq_get_priority((int)exception - 16);
    } else if (exception >= 4) {
        priority = sim_cpu_exception_get_priority((int)exception);
    } else {
        priority = -1; // NMI and HardFault are above every kernel level
    }
    configASSERT(priority >= configMAX_SYSCALL_INTERRUPT_PRIORITY);
}

void vPortIdleWait(TickType_t) {
    vPortEnterCritical();
    if (sim_cpu_exception_is_pending(kSimExceptionSysTick) || sim_cpu_exception_is_pending(kSimExceptionPendSV)) {
        vPortExitCritical();
        return;
    }
    TickType_t expected = xTaskGetExpectedIdleTime();
    if (expected == 0) {
        // Another task can run (an interrupt woke it without asking for the
        // switch): the processor would switch at the next tick at the
        // latest, here it switches now instead of spinning in no time.
        vPortYield();
        vPortExitCritical();
        return;
    }
    uint64_t period = sim_systick_period_ns();
    uint64_t next_tick = sim_systick_next_ns();
    uint64_t wake_at = expected == portMAX_DELAY ? UINT64_MAX : next_tick + (uint64_t)(expected - 1) * period;
    uint64_t event_at = sim_event_next_ns();
    uint64_t target = wake_at < event_at ? wake_at : event_at;
    if (target == UINT64_MAX) sim_cpu_halt(SimOutcomeIdle, "every task waits for ever and nothing is scheduled");
    if (target >= next_tick) {
        // Tickless: the ticks before the one that falls at the target are
        // counted without interrupting anybody.
        uint64_t skip = (target - next_tick) / period;
        if (skip > 0) {
            vTaskStepTick((TickType_t)skip);
            sim_systick_skip(skip);
        }
    }
    vPortExitCritical();
    sim_cpu_advance_to(target);
}

void vPortTaskDeleted(void* pxTCB) { context_of(pxTCB)->dead = true; }

UBaseType_t uxPortStackHighWaterMark(
    const StackType_t* pxStackBase, uint32_t ulStackDepth, const StackType_t* pxTopOfStack) {
    (void)pxStackBase;
    HostContext* c = nullptr;
    std::memcpy(&c, pxTopOfStack, sizeof c);
    if (!c || !c->started) return ulStackDepth;
    const uint8_t* painted = c->stack + c->stack_bytes - kPaintedBytes;
    size_t untouched = 0;
    while (untouched < kPaintedBytes && painted[untouched] == kHostStackPaint) untouched++;
    uintptr_t deepest = reinterpret_cast<uintptr_t>(painted) + untouched;
    size_t used_bytes = c->stack_start > deepest ? c->stack_start - deepest : 0;
    size_t used_words = used_bytes / kSimHostBytesPerStackWord;
    return used_words >= ulStackDepth ? 0 : (UBaseType_t)(ulStackDepth - used_words);
}

// The HAL's low-power idle hook replaces this one.
__attribute__((weak)) void vPortSuppressTicksAndSleep(TickType_t xExpectedIdleTime) { (void)xExpectedIdleTime; }

} // extern "C"
