// The kernel's host port: tasks on host threads under one baton.
//
// Method: every firmware context (the boot context that runs main, and each
// task) has a host thread of its own, but a thread runs only while it holds
// the baton. A context switch is the PendSV exception of the virtual CPU: its
// handler lets the kernel choose the next task and hands the baton over; the
// outgoing thread sleeps inside the handler until it gets the baton back, then
// returns from the exception as the processor would. The tick is the virtual
// CPU's SysTick; the idle task moves virtual time on to the next thing that
// can happen, skipping ticks no task waits for.
//
// Rule: nothing here reads the wall clock, and all firmware state is touched
// only by the baton holder, so a run is the same every time.
#include "sim/kernel_port/port_host.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <cstring>

#include "FreeRTOS.h"
#include "sim/core/sim_cpu.h"
#include "task.h"

// --- constants ------------------------------------------------------------------------

namespace {

constexpr uint8_t kHostStackPaint = 0x5a;
constexpr size_t kGuardBytes = 4096;
// Only the top of the host stack is painted for the high-water estimate:
// using all of it already means more than any firmware stack holds (64 KiB
// of host stack is 8192 firmware words).
constexpr size_t kPaintedBytes = 64 * 1024;
// A context that handed the baton on watches for it this many rounds before
// it sleeps: tasks that hand work back and forth then switch in a few
// microseconds instead of waiting for the host to wake a thread.
constexpr int kSpinRounds = 1000;

// --- types ------------------------------------------------------------------------------

struct HostContext {
    pthread_t thread{};
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    bool started = false;
    std::atomic<bool> dead{false};  // deleted task or finished boot context: never resumed
    bool sleeping = false;      // waits on `wake` (guarded by the baton lock)
    void (*boot_entry)() = nullptr;
    TaskFunction_t task_entry = nullptr;
    void* parameter = nullptr;
    uint8_t* stack = nullptr;   // usable host stack (above the guard page)
    size_t stack_bytes = 0;
    uintptr_t stack_start = 0;  // stack pointer when the context's code began
};

// --- state ------------------------------------------------------------------------------

pthread_mutex_t g_baton_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<HostContext*> g_running{nullptr};  // the baton holder (written under the lock)
uint32_t g_critical_nesting = 0xaaaaaaaau;  // kernel interrupts stay masked until the scheduler starts
// Every context ever made: parked threads keep using theirs until the
// process ends, so none is freed.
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
    mprotect(p, kGuardBytes, PROT_NONE);  // an overflow faults instead of corrupting memory
    c->stack = static_cast<uint8_t*>(p) + kGuardBytes;
    c->stack_bytes = kSimHostStackBytes;
    std::memset(c->stack + c->stack_bytes - kPaintedBytes, kHostStackPaint, kPaintedBytes);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

bool holds_baton(HostContext* self) { return g_running.load(std::memory_order_acquire) == self && !self->dead; }

// Waits (baton lock held) until this context holds the baton again.
void wait_for_baton(HostContext* self) {
    self->sleeping = true;
    while (!holds_baton(self)) pthread_cond_wait(&self->wake, &g_baton_lock);
    self->sleeping = false;
}

// Without the lock: watch for the baton a while, then sleep for it.
void spin_then_wait_for_baton(HostContext* self) {
    for (int i = 0; i < kSpinRounds; i++) {
        if (holds_baton(self)) return;
        cpu_relax();
    }
    pthread_mutex_lock(&g_baton_lock);
    wait_for_baton(self);
    pthread_mutex_unlock(&g_baton_lock);
}

void* thread_main(void* arg) {
    HostContext* self = static_cast<HostContext*>(arg);
    t_firmware_context = true;
    // The thread library keeps its own data at the top of the stack; usage
    // counts from here.
    self->stack_start = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    pthread_mutex_lock(&g_baton_lock);
    wait_for_baton(self);
    pthread_mutex_unlock(&g_baton_lock);
    if (self->boot_entry) {
        self->boot_entry();
        // main returned: on the processor it would fall into the reset
        // handler's trap loop, so nothing more happens here.
        sim_cpu_halt(SimOutcomeCrashed, "main returned");
    }
    // A task starting for the first time leaves the switch exception that
    // brought it here and runs unmasked.
    sim_cpu_enter_thread_mode();
    sim_cpu_set_basepri(0);
    self->task_entry(self->parameter);
    // A task function must never return.
    bramble_kernel_assert_failed();
    sim_cpu_halt(SimOutcomeCrashed, "a task function returned");
}

void start_thread(HostContext* c) {
    allocate_stack(c);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, c->stack, c->stack_bytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&c->thread, &attr, thread_main, c) != 0) fatal("cannot start a task thread");
    pthread_attr_destroy(&attr);
    c->started = true;
}

// Hands the baton from the running context to `to` and sleeps until it
// comes back (for ever when the running context is dead).
void switch_to(HostContext* to) {
    HostContext* self = g_running.load(std::memory_order_relaxed);
    if (to == self) return;
    pthread_mutex_lock(&g_baton_lock);
    g_running.store(to, std::memory_order_release);
    if (!to->started) {
        start_thread(to);
    } else if (to->sleeping) {
        pthread_cond_signal(&to->wake);
    }
    if (self->dead) {
        // Never resumed: sleep for good without spinning.
        wait_for_baton(self);
    }
    pthread_mutex_unlock(&g_baton_lock);
    spin_then_wait_for_baton(self);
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

}  // namespace

// --- boot ------------------------------------------------------------------------------------

bool sim_kernel_port_is_firmware_context() { return t_firmware_context; }

void sim_kernel_port_boot(void (*entry)()) {
    HostContext* c = new_context();
    c->boot_entry = entry;
    pthread_mutex_lock(&g_baton_lock);
    if (g_running.load()) fatal("the virtual device was booted twice in one process");
    g_running.store(c);
    start_thread(c);
    pthread_mutex_unlock(&g_baton_lock);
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
    g_running.load()->dead = true;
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
        priority = -1;  // NMI and HardFault are above every kernel level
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

UBaseType_t uxPortStackHighWaterMark(const StackType_t* pxStackBase, uint32_t ulStackDepth,
                                     const StackType_t* pxTopOfStack) {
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

}  // extern "C"
