// The virtual CPU: virtual clock, event queue, exception model and SysTick.
//
// Model: one processor. Whatever thread currently holds the kernel port's
// baton is "the CPU"; all state here is touched only by that thread (or by
// the test thread while no firmware runs), so it needs no locks.
//
// Exceptions follow the Cortex-M33 rules that firmware can observe: an
// exception is taken when it is pending and enabled and its group priority
// is more urgent than the execution priority (the most urgent active
// exception, BASEPRI, PRIMASK). Among pending ones the most urgent wins,
// ties go to the lower exception number. Handlers run on the interrupted
// context's host thread, nested by priority.
#include "sim/core/sim_cpu.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <utility>

// The firmware's vector table, indexed by exception number (absent in tests
// that link no HAL).
extern "C" void (*const g_pfnVectors[])(void) __attribute__((weak));

namespace {

// --- types -------------------------------------------------------------------------

struct ExceptionState {
    bool pending = false;
    bool enabled = false;
    bool active = false;
    bool ready = false;    // pending and enabled (counted in Cpu::ready_count)
    uint8_t priority = 0;  // group priority byte, low 4 bits always 0
    void (*handler)() = nullptr;  // kernel port or test hook; else the vector table
};

struct Event {
    SimEventFn fn;
    void* context;
};

struct Cpu {
    uint64_t now_ns = 0;
    uint64_t time_limit_ns = UINT64_MAX;
    // Events keyed by (time, id); ids grow, so equal times keep their order.
    std::map<std::pair<uint64_t, uint64_t>, Event> events;
    std::unordered_map<uint64_t, uint64_t> event_time;  // id -> time
    uint64_t next_event_id = 1;

    ExceptionState exc[kSimExceptionCount];
    int active_stack[kSimExceptionCount];
    int active_depth = 0;
    uint32_t primask = 0;
    uint32_t basepri = 0;
    uint64_t taken = 0;
    int ready_count = 0;  // exceptions pending and enabled: nothing to scan when 0

    bool systick_running = false;
    uint64_t systick_period_ns = 0;
    uint64_t systick_next_ns = UINT64_MAX;

    SimHaltHandler halt_handler = nullptr;
};

Cpu& cpu() {
    static Cpu* c = new Cpu();  // never destroyed: parked threads may still refer to it
    return *c;
}

constexpr uint8_t kPriorityMask = 0xF0;  // 4 implemented priority bits

// --- internal helpers -------------------------------------------------------------------

void refresh(int exception) {
    Cpu& c = cpu();
    ExceptionState& e = c.exc[exception];
    bool ready = e.pending && e.enabled;
    if (ready != e.ready) {
        e.ready = ready;
        c.ready_count += ready ? 1 : -1;
    }
}

void set_pending(int exception, bool pending) {
    cpu().exc[exception].pending = pending;
    refresh(exception);
}

void set_enabled(int exception, bool enabled) {
    cpu().exc[exception].enabled = enabled;
    refresh(exception);
}

bool valid_irq(int irqn) { return irqn >= 0 && irqn < kSimIrqCount; }

void check_irq(int irqn) {
    if (!valid_irq(irqn)) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "sim: interrupt number %d out of range", irqn);
        sim_cpu_halt(SimOutcomeModelError, msg);
    }
}

int priority_of(int exception) {
    if (exception == 2) return -2;  // NMI
    if (exception == 3) return -1;  // HardFault
    return cpu().exc[exception].priority & kPriorityMask;
}

int execution_priority() {
    Cpu& c = cpu();
    int p = 256;
    for (int i = 0; i < c.active_depth; i++) {
        int q = priority_of(c.active_stack[i]);
        if (q < p) p = q;
    }
    if (c.basepri & kPriorityMask) {
        int b = c.basepri & kPriorityMask;
        if (b < p) p = b;
    }
    if (c.primask && p > 0) p = 0;
    return p;
}

// The most urgent pending, enabled exception, or -1.
int most_urgent_pending() {
    Cpu& c = cpu();
    if (c.ready_count == 0) return -1;
    int best = -1;
    int best_priority = 1 << 30;
    for (int e = 2; e < kSimExceptionCount; e++) {
        if (!c.exc[e].ready) continue;
        int p = priority_of(e);
        if (p < best_priority) {
            best = e;
            best_priority = p;
        }
    }
    return best;
}

void (*handler_for(int exception))() {
    Cpu& c = cpu();
    if (c.exc[exception].handler) return c.exc[exception].handler;
    if (g_pfnVectors) return g_pfnVectors[exception];
    return nullptr;
}

void take(int exception) {
    Cpu& c = cpu();
    void (*handler)() = handler_for(exception);
    if (!handler) {
        char msg[80];
        std::snprintf(msg, sizeof msg, "sim: exception %d taken with no handler", exception);
        sim_cpu_halt(SimOutcomeModelError, msg);
    }
    set_pending(exception, false);
    c.exc[exception].active = true;
    c.active_stack[c.active_depth++] = exception;
    c.taken++;
    handler();
    // The handler may have run on after a context switch; the stack is the
    // same again once this context is resumed.
    c.active_depth--;
    c.exc[exception].active = false;
}

void deliver() {
    for (;;) {
        int e = most_urgent_pending();
        if (e < 0 || priority_of(e) >= execution_priority()) return;
        take(e);
    }
}

// Runs what falls due at the current time: the tick, then events in order.
void run_due() {
    Cpu& c = cpu();
    if (c.systick_running && c.systick_next_ns <= c.now_ns) {
        c.systick_next_ns += c.systick_period_ns;
        set_pending(kSimExceptionSysTick, true);
    }
    while (!c.events.empty() && c.events.begin()->first.first <= c.now_ns) {
        auto it = c.events.begin();
        Event ev = it->second;
        c.event_time.erase(it->first.second);
        c.events.erase(it);
        ev.fn(ev.context);
    }
}

uint64_t next_due() {
    Cpu& c = cpu();
    uint64_t next = c.events.empty() ? UINT64_MAX : c.events.begin()->first.first;
    if (c.systick_running && c.systick_next_ns < next) next = c.systick_next_ns;
    return next;
}

void init_system_exceptions() {
    for (int e = 2; e < 16; e++) set_enabled(e, true);
}

}  // namespace

// --- time ---------------------------------------------------------------------------------

uint64_t sim_clock_now_ns() { return cpu().now_ns; }

void sim_cpu_advance_to(uint64_t at_ns) {
    Cpu& c = cpu();
    for (;;) {
        uint64_t next = next_due();
        if (next > at_ns) break;
        if (next > c.time_limit_ns) {
            c.now_ns = c.time_limit_ns;
            sim_cpu_halt(SimOutcomeTimeLimit, "virtual time limit reached");
        }
        if (next > c.now_ns) c.now_ns = next;
        run_due();
        deliver();
    }
    if (at_ns > c.time_limit_ns) {
        c.now_ns = c.time_limit_ns;
        sim_cpu_halt(SimOutcomeTimeLimit, "virtual time limit reached");
    }
    if (at_ns > c.now_ns) c.now_ns = at_ns;
}

void sim_cpu_spend_ns(uint64_t ns) {
    Cpu& c = cpu();
    uint64_t end = c.now_ns + ns;
    sim_cpu_advance_to(end);
    deliver();
}

void sim_cpu_checkpoint() { deliver(); }

void sim_cpu_wait_for_interrupt() {
    Cpu& c = cpu();
    uint64_t taken_before = c.taken;
    for (;;) {
        // Wake-up: a pending interrupt that would preempt with PRIMASK clear.
        int e = most_urgent_pending();
        if (e >= 0) {
            uint32_t primask = c.primask;
            c.primask = 0;
            bool wakes = priority_of(e) < execution_priority();
            c.primask = primask;
            if (wakes) break;
        }
        if (c.taken != taken_before) break;
        uint64_t next = next_due();
        if (next == UINT64_MAX) sim_cpu_halt(SimOutcomeIdle, "waiting for an interrupt that can never come");
        sim_cpu_advance_to(next);
    }
    deliver();
}

// --- events ---------------------------------------------------------------------------------

uint64_t sim_event_schedule_at(uint64_t at_ns, SimEventFn fn, void* context) {
    Cpu& c = cpu();
    if (at_ns < c.now_ns) at_ns = c.now_ns;
    uint64_t id = c.next_event_id++;
    c.events.emplace(std::make_pair(at_ns, id), Event{fn, context});
    c.event_time.emplace(id, at_ns);
    return id;
}

uint64_t sim_event_schedule_in(uint64_t delay_ns, SimEventFn fn, void* context) {
    return sim_event_schedule_at(cpu().now_ns + delay_ns, fn, context);
}

bool sim_event_cancel(uint64_t id) {
    Cpu& c = cpu();
    auto it = c.event_time.find(id);
    if (it == c.event_time.end()) return false;
    c.events.erase(std::make_pair(it->second, id));
    c.event_time.erase(it);
    return true;
}

uint64_t sim_event_next_ns() {
    Cpu& c = cpu();
    return c.events.empty() ? UINT64_MAX : c.events.begin()->first.first;
}

// --- interrupts --------------------------------------------------------------------------------

void sim_irq_set_pending(int irqn) {
    check_irq(irqn);
    set_pending(16 + irqn, true);
}

void sim_irq_clear_pending(int irqn) {
    check_irq(irqn);
    set_pending(16 + irqn, false);
}

bool sim_irq_is_pending(int irqn) { return valid_irq(irqn) && cpu().exc[16 + irqn].pending; }
bool sim_irq_is_active(int irqn) { return valid_irq(irqn) && cpu().exc[16 + irqn].active; }

void sim_irq_enable(int irqn) {
    check_irq(irqn);
    set_enabled(16 + irqn, true);
}

void sim_irq_disable(int irqn) {
    check_irq(irqn);
    set_enabled(16 + irqn, false);
}

bool sim_irq_is_enabled(int irqn) { return valid_irq(irqn) && cpu().exc[16 + irqn].enabled; }

void sim_irq_set_priority(int irqn, uint8_t priority) {
    check_irq(irqn);
    cpu().exc[16 + irqn].priority = priority & kPriorityMask;
}

uint8_t sim_irq_get_priority(int irqn) {
    check_irq(irqn);
    return cpu().exc[16 + irqn].priority;
}

void sim_irq_set_handler(int irqn, void (*handler)()) {
    check_irq(irqn);
    cpu().exc[16 + irqn].handler = handler;
}

// --- exception state ------------------------------------------------------------------------------

uint32_t sim_cpu_get_primask() { return cpu().primask; }

void sim_cpu_set_primask(uint32_t primask) {
    cpu().primask = primask & 1u;
    if (!cpu().primask) deliver();
}

uint32_t sim_cpu_get_basepri() { return cpu().basepri; }

void sim_cpu_set_basepri(uint32_t basepri) {
    Cpu& c = cpu();
    uint32_t old = c.basepri;
    c.basepri = basepri & kPriorityMask;
    if (c.basepri == 0 || (old != 0 && c.basepri > old)) deliver();
}

uint32_t sim_cpu_get_ipsr() {
    Cpu& c = cpu();
    return c.active_depth ? (uint32_t)c.active_stack[c.active_depth - 1] : 0u;
}

int sim_cpu_execution_priority() { return execution_priority(); }

void sim_cpu_exception_set_pending(int exception) {
    if (exception < 2 || exception >= kSimExceptionCount) sim_cpu_halt(SimOutcomeModelError, "sim: bad exception number");
    set_pending(exception, true);
}

bool sim_cpu_exception_is_pending(int exception) {
    return exception >= 2 && exception < kSimExceptionCount && cpu().exc[exception].pending;
}

void sim_cpu_exception_set_priority(int exception, uint8_t priority) {
    if (exception < 4 || exception >= kSimExceptionCount) sim_cpu_halt(SimOutcomeModelError, "sim: bad exception number");
    cpu().exc[exception].priority = priority & kPriorityMask;
}

uint8_t sim_cpu_exception_get_priority(int exception) {
    if (exception < 4 || exception >= kSimExceptionCount) return 0;
    return cpu().exc[exception].priority;
}

void sim_cpu_exception_set_handler(int exception, void (*handler)()) {
    if (exception < 2 || exception >= kSimExceptionCount) sim_cpu_halt(SimOutcomeModelError, "sim: bad exception number");
    cpu().exc[exception].handler = handler;
}

void sim_cpu_enter_thread_mode() {
    Cpu& c = cpu();
    for (int i = 0; i < c.active_depth; i++) c.exc[c.active_stack[i]].active = false;
    c.active_depth = 0;
}

uint64_t sim_cpu_exceptions_taken() { return cpu().taken; }

// --- SysTick ---------------------------------------------------------------------------------------

void sim_systick_start(uint64_t period_ns) {
    Cpu& c = cpu();
    c.systick_running = period_ns != 0;
    c.systick_period_ns = period_ns;
    c.systick_next_ns = c.systick_running ? c.now_ns + period_ns : UINT64_MAX;
}

void sim_systick_stop() {
    Cpu& c = cpu();
    c.systick_running = false;
    c.systick_next_ns = UINT64_MAX;
}

bool sim_systick_is_running() { return cpu().systick_running; }
uint64_t sim_systick_next_ns() { return cpu().systick_next_ns; }
uint64_t sim_systick_period_ns() { return cpu().systick_period_ns; }

void sim_systick_skip(uint64_t ticks) {
    Cpu& c = cpu();
    if (c.systick_running) c.systick_next_ns += ticks * c.systick_period_ns;
}

// --- the run's end ------------------------------------------------------------------------------------

const char* sim_outcome_name(SimOutcome outcome) {
    switch (outcome) {
    case SimOutcomeNone: return "running";
    case SimOutcomeReset: return "reset";
    case SimOutcomeCrashed: return "crashed";
    case SimOutcomeIdle: return "idle";
    case SimOutcomeTimeLimit: return "time limit";
    case SimOutcomeModelError: return "model error";
    }
    return "unknown";
}

void sim_cpu_halt(SimOutcome outcome, const char* message) {
    SimHaltHandler h = cpu().halt_handler;
    if (h) h(outcome, message);
    std::fprintf(stderr, "sim: halted (%s): %s\n", sim_outcome_name(outcome), message ? message : "");
    std::abort();
}

void sim_cpu_set_halt_handler(SimHaltHandler handler) { cpu().halt_handler = handler; }

void sim_cpu_set_time_limit_ns(uint64_t limit_ns) { cpu().time_limit_ns = limit_ns; }

void sim_cpu_reset() {
    Cpu& c = cpu();
    c.now_ns = 0;
    c.time_limit_ns = UINT64_MAX;
    c.events.clear();
    c.event_time.clear();
    for (auto& e : c.exc) {
        e.pending = false;
        e.enabled = false;
        e.active = false;
        e.ready = false;
        e.priority = 0;
    }
    c.ready_count = 0;
    init_system_exceptions();
    c.active_depth = 0;
    c.primask = 0;
    c.basepri = 0;
    c.taken = 0;
    sim_systick_stop();
    sim_core_cm33_reset();
}

namespace {
// System exceptions are always enabled, from power-on.
[[maybe_unused]] const bool g_system_exceptions_enabled = (init_system_exceptions(), true);
}  // namespace
