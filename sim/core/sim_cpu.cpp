// The virtual CPU: virtual clock, event queue, exception model and SysTick.
//
// Model: one processor. The kernel port's firmware thread is "the CPU"; all
// state here is touched only by that thread (or by the test thread while no
// firmware runs), so it needs no locks.
//
// Exceptions follow the Cortex-M33 rules that firmware can observe: an
// exception is taken when it is pending and enabled and its group priority
// is more urgent than the execution priority (the most urgent active
// exception, BASEPRI, PRIMASK). Among pending ones the most urgent wins,
// ties go to the lower exception number. Handlers run on the interrupted
// context's host thread, nested by priority.
//
// Cost: every register access and busy-wait comes through here, so the
// common path (nothing due, nothing to take) is inline in sim_cpu.h: one
// add and one compare against g_sim_clock.quiet_until_ns, which folds the
// next event, the next tick, the time limit and "a pending exception may
// have to be taken" into one time. Pending-and-enabled exceptions are a
// bit set, events a binary heap.
#include "sim/core/sim_cpu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/core/sim_static.h"

// The firmware's vector table, indexed by exception number (absent in tests
// that link no HAL).
extern "C" void (*const g_pfnVectors[])(void) __attribute__((weak));

namespace {

// --- types -------------------------------------------------------------------------

struct ExceptionState {
    bool pending = false;
    bool enabled = false;
    bool active = false;
    bool ready = false;          // pending and enabled (counted in Cpu::ready_count)
    uint8_t priority = 0;        // group priority byte, low 4 bits always 0
    void (*handler)() = nullptr; // kernel port or test hook; else the vector table
};

// Event queue. An id carries the event's place in `slots` in its low bits
// and a sequence number above them, so ids grow with scheduling order and
// the heap's order (time, id) runs events of one time in the order they
// were scheduled. A cancelled event's heap entry stays behind, dead (its
// slot no longer carries its id), until it reaches the top or the heap is
// compacted. The heap's top is always a live event.
constexpr int kSlotBits = 24;
constexpr uint64_t kSlotMask = (1ull << kSlotBits) - 1;
constexpr uint32_t kNoSlot = UINT32_MAX;

struct EventSlot {
    SimEventFn fn = nullptr;
    void* context = nullptr;
    uint64_t id = 0;              // the pending event's id, 0 when the slot is free
    uint32_t next_free = kNoSlot; // the free list, while the slot is free
};

// Two words, so sifting moves little.
struct HeapEntry {
    uint64_t at_ns;
    uint64_t id;
};

// Min-heap order: earliest time first, then lowest id (ids are unique, so
// the order is total and any heap runs events in the same order).
inline bool earlier(const HeapEntry& a, const HeapEntry& b) {
    using Key = unsigned __int128; // compared without branches
    return (Key(a.at_ns) << 64 | a.id) < (Key(b.at_ns) << 64 | b.id);
}

constexpr int kReadyWords = (kSimExceptionCount + 63) / 64;

// Invariant: g_sim_clock.quiet_until_ns is 0 when `recheck` is set and an
// exception is ready, else `horizon_ns` (publish_quiet keeps it so).
struct Cpu {
    uint64_t time_limit_ns = UINT64_MAX;
    uint64_t past_limit_ns = UINT64_MAX; // the first instant past the limit (none without one)
    // The earliest of the next event, the next tick and the first instant
    // past the time limit: time spent that ends before it only moves the
    // clock. Kept up to date by every change to those three.
    uint64_t horizon_ns = UINT64_MAX;
    // Pending events (and dead ones): heap[0, heap_size) is a min-heap by
    // `earlier`; the vector is its storage, grown out of the common path.
    std::vector<HeapEntry> heap;
    size_t heap_size = 0;
    std::vector<EventSlot> slots;
    uint32_t free_head = kNoSlot; // first free slot (the last one freed)
    size_t dead_entries = 0;      // cancelled events still in `heap`
    uint64_t next_sequence = 1;

    ExceptionState exc[kSimExceptionCount];
    int active_stack[kSimExceptionCount] = {};
    int active_depth = 0;
    uint32_t primask = 0;
    uint32_t basepri = 0;
    uint64_t ready_bits[kReadyWords] = {}; // exceptions pending and enabled
    int ready_count = 0;                   // bits set in ready_bits
    // Set by every change to what decides whether a pending exception is
    // taken (the ready set, priorities, masks, active exceptions); a check
    // that found nothing to take clears it and need not be repeated before.
    bool recheck = true;

    bool systick_running = false;
    uint64_t systick_period_ns = 0;
    uint64_t systick_next_ns = UINT64_MAX; // UINT64_MAX while stopped

    SimHaltHandler halt_handler = nullptr;

    // An emulated core enters handlers itself: exceptions are then taken
    // only when it asks (between instructions), never from a model's call.
    void (*entry)(int exception) = nullptr;
    bool entry_allowed = false;
};

// The one processor (see sim_static.h for why not a plain global).
constinit SimStatic<Cpu> g_cpu;

inline Cpu& cpu() { return g_cpu.value; }
inline uint64_t& now() { return g_sim_clock.now_ns; }

constexpr uint8_t kPriorityMask = 0xF0; // 4 implemented priority bits

// --- internal helpers -------------------------------------------------------------------

inline void publish_quiet(const Cpu& c) {
    g_sim_clock.quiet_until_ns = (c.recheck && c.ready_count != 0) ? 0 : c.horizon_ns;
}

// Something that decides whether a pending exception is taken changed.
inline void changed(Cpu& c) {
    c.recheck = true;
    publish_quiet(c);
}

void refresh(int exception) {
    Cpu& c = cpu();
    ExceptionState& e = c.exc[exception];
    bool ready = e.pending && e.enabled;
    if (ready != e.ready) {
        e.ready = ready;
        c.ready_count += ready ? 1 : -1;
        c.ready_bits[exception / 64] ^= 1ull << (exception % 64);
        changed(c);
    }
}

// `ready` follows `pending` and `enabled` at all times, so an unchanged bit
// changes nothing (models report their interrupt line after most accesses).
inline void set_pending(int exception, bool pending) {
    ExceptionState& e = cpu().exc[exception];
    if (e.pending == pending) return;
    e.pending = pending;
    if (exception >= 16) g_sim_irq_pending[(exception - 16) / 64] ^= 1ull << ((exception - 16) % 64);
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
    if (exception == 2) return -2; // NMI
    if (exception == 3) return -1; // HardFault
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
    // In ascending exception order, so a tie goes to the lower number.
    for (int w = 0; w < kReadyWords; w++) {
        for (uint64_t bits = c.ready_bits[w]; bits != 0; bits &= bits - 1) {
            int e = w * 64 + __builtin_ctzll(bits);
            int p = priority_of(e);
            if (p < best_priority) {
                best = e;
                best_priority = p;
            }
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
    void (*handler)() = c.entry ? nullptr : handler_for(exception);
    if (!handler && !c.entry) {
        char msg[80];
        std::snprintf(msg, sizeof msg, "sim: exception %d taken with no handler", exception);
        sim_cpu_halt(SimOutcomeModelError, msg);
    }
    set_pending(exception, false);
    c.exc[exception].active = true;
    c.active_stack[c.active_depth++] = exception;
    changed(c);
    g_sim_exceptions_taken++;
    if (c.entry) {
        // The emulated core stacks its frame and runs the handler; the
        // exception stays active until its exception return.
        c.entry(exception);
        return;
    }
    handler();
    // The handler may have run on after a context switch; the stack is the
    // same again once this context is resumed.
    c.active_depth--;
    c.exc[exception].active = false;
    changed(c);
}

void deliver() {
    Cpu& c = cpu();
    if (c.ready_count == 0 || !c.recheck) return;
    if (c.entry && !c.entry_allowed) return;
    for (;;) {
        int e = most_urgent_pending();
        if (e < 0 || priority_of(e) >= execution_priority()) {
            c.recheck = false;
            publish_quiet(c);
            return;
        }
        take(e);
    }
}

// --- event queue ---

__attribute__((noinline)) void heap_grow(Cpu& c) { c.heap.resize(c.heap.empty() ? 64 : 2 * c.heap.size()); }

inline void heap_push(Cpu& c, const HeapEntry& entry) {
    if (c.heap_size == c.heap.size()) heap_grow(c);
    HeapEntry* h = c.heap.data();
    size_t i = c.heap_size++;
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!earlier(entry, h[parent])) break;
        h[i] = h[parent];
        i = parent;
    }
    h[i] = entry;
}

// Removes the top.
inline void heap_pop(Cpu& c) {
    size_t n = --c.heap_size;
    if (n == 0) return;
    HeapEntry* h = c.heap.data();
    HeapEntry last = h[n];
    size_t i = 0;
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && earlier(h[child + 1], h[child])) child++;
        if (!earlier(h[child], last)) break;
        h[i] = h[child];
        i = child;
    }
    h[i] = last;
}

bool entry_is_live(const Cpu& c, const HeapEntry& h) { return c.slots[h.id & kSlotMask].id == h.id; }

// Keeps the heap's top a live event, so the next event's time is a load.
void drop_dead_top(Cpu& c) {
    while (c.heap_size != 0 && !entry_is_live(c, c.heap[0])) {
        heap_pop(c);
        c.dead_entries--;
    }
}

// Many cancelled events far ahead (time-outs that never fire) would keep
// the heap growing: rebuild it without them once they are the majority.
void compact_heap(Cpu& c) {
    auto dead = [&c](const HeapEntry& h) { return !entry_is_live(c, h); };
    HeapEntry* h = c.heap.data();
    HeapEntry* end = std::remove_if(h, h + c.heap_size, dead);
    auto later = [](const HeapEntry& a, const HeapEntry& b) { return earlier(b, a); };
    std::make_heap(h, end, later);
    c.heap_size = (size_t)(end - h);
    c.dead_entries = 0;
}

__attribute__((noinline)) uint32_t new_slot(Cpu& c) {
    if (c.slots.size() > kSlotMask) sim_cpu_halt(SimOutcomeModelError, "sim: too many events pending");
    c.slots.emplace_back();
    return (uint32_t)(c.slots.size() - 1);
}

inline void free_slot(Cpu& c, uint64_t id) {
    auto index = (uint32_t)(id & kSlotMask);
    c.slots[index].id = 0;
    c.slots[index].next_free = c.free_head;
    c.free_head = index;
}

inline uint64_t next_event_ns(const Cpu& c) { return c.heap_size == 0 ? UINT64_MAX : c.heap[0].at_ns; }

inline void update_horizon(Cpu& c) {
    uint64_t next = std::min(next_event_ns(c), c.systick_next_ns);
    c.horizon_ns = std::min(next, c.past_limit_ns);
    publish_quiet(c);
}

// Runs what falls due at the current time: the tick, then events in order.
void run_due() {
    Cpu& c = cpu();
    if (c.systick_running && c.systick_next_ns <= now()) {
        c.systick_next_ns += c.systick_period_ns;
        update_horizon(c);
        set_pending(kSimExceptionSysTick, true);
    }
    while (c.heap_size != 0 && c.heap[0].at_ns <= now()) {
        uint64_t id = c.heap[0].id;
        heap_pop(c);
        const EventSlot& slot = c.slots[id & kSlotMask];
        SimEventFn fn = slot.fn;
        void* context = slot.context;
        free_slot(c, id);
        if (c.dead_entries != 0) drop_dead_top(c);
        update_horizon(c);
        fn(context);
    }
}

inline uint64_t next_due() {
    Cpu& c = cpu();
    uint64_t next = next_event_ns(c);
    if (c.systick_running && c.systick_next_ns < next) next = c.systick_next_ns;
    return next;
}

// deliver() for the common case, inline: nothing to take.
inline void deliver_if_due() {
    const Cpu& c = cpu();
    if (c.ready_count != 0 && c.recheck) deliver();
}

void init_system_exceptions() {
    for (int e = 2; e < 16; e++) set_enabled(e, true);
}

} // namespace

// --- time ---------------------------------------------------------------------------------

constinit SimClock g_sim_clock{0, UINT64_MAX};

void sim_cpu_advance_to(uint64_t at_ns) {
    Cpu& c = cpu();
    for (;;) {
        // The horizon is the next tick or event, or the first instant past
        // the time limit when that comes first: the limit is caught below.
        uint64_t next = c.horizon_ns;
        if (next > at_ns) break;
        if (next > c.time_limit_ns) {
            now() = c.time_limit_ns;
            sim_cpu_halt(SimOutcomeTimeLimit, "virtual time limit reached");
        }
        if (next > now()) now() = next;
        run_due();
        deliver_if_due();
    }
    if (at_ns > c.time_limit_ns) {
        now() = c.time_limit_ns;
        sim_cpu_halt(SimOutcomeTimeLimit, "virtual time limit reached");
    }
    if (at_ns > now()) now() = at_ns;
}

void sim_cpu_spend_ns_slow(uint64_t ns) {
    Cpu& c = cpu();
    uint64_t end = now() + ns;
    if (end < c.horizon_ns) {
        now() = end; // nothing falls due on the way
    } else {
        sim_cpu_advance_to(end);
    }
    deliver_if_due();
}

void sim_cpu_checkpoint() { deliver(); }

void sim_cpu_wait_for_interrupt() {
    Cpu& c = cpu();
    uint64_t taken_before = g_sim_exceptions_taken;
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
        if (g_sim_exceptions_taken != taken_before) break;
        uint64_t next = next_due();
        if (next == UINT64_MAX) sim_cpu_halt(SimOutcomeIdle, "waiting for an interrupt that can never come");
        sim_cpu_advance_to(next);
    }
    deliver();
}

// --- events ---------------------------------------------------------------------------------

uint64_t sim_event_schedule_at(uint64_t at_ns, SimEventFn fn, void* context) {
    Cpu& c = cpu();
    if (at_ns < now()) at_ns = now();
    uint32_t index;
    if (c.free_head != kNoSlot) {
        index = c.free_head;
        c.free_head = c.slots[index].next_free;
    } else {
        index = new_slot(c);
    }
    uint64_t id = (c.next_sequence++ << kSlotBits) | index;
    EventSlot& slot = c.slots[index];
    slot.fn = fn;
    slot.context = context;
    slot.id = id;
    heap_push(c, HeapEntry{at_ns, id});
    // A new event only ever brings the horizon closer.
    if (at_ns < c.horizon_ns) {
        c.horizon_ns = at_ns;
        publish_quiet(c);
    }
    return id;
}

uint64_t sim_event_schedule_in(uint64_t delay_ns, SimEventFn fn, void* context) {
    return sim_event_schedule_at(now() + delay_ns, fn, context);
}

bool sim_event_cancel(uint64_t id) {
    Cpu& c = cpu();
    uint64_t index = id & kSlotMask;
    if (id == 0 || index >= c.slots.size() || c.slots[index].id != id) return false;
    free_slot(c, id);
    c.dead_entries++;
    drop_dead_top(c);
    if (c.dead_entries > 64 && c.dead_entries * 2 > c.heap_size) compact_heap(c);
    update_horizon(c);
    return true;
}

uint64_t sim_event_next_ns() { return next_event_ns(cpu()); }

// --- interrupts --------------------------------------------------------------------------------

constinit uint64_t g_sim_irq_pending[(kSimIrqCount + 63) / 64] = {};

void sim_irq_change_pending(int irqn, bool pending) {
    check_irq(irqn);
    set_pending(16 + irqn, pending);
}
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
    changed(cpu());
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
    changed(cpu());
    if (!cpu().primask) deliver();
}

uint32_t sim_cpu_get_basepri() { return cpu().basepri; }

void sim_cpu_set_basepri(uint32_t basepri) {
    Cpu& c = cpu();
    uint32_t old = c.basepri;
    c.basepri = basepri & kPriorityMask;
    if (c.basepri != old) changed(c);
    if (c.basepri == 0 || (old != 0 && c.basepri > old)) deliver();
}

uint32_t sim_cpu_get_ipsr() {
    Cpu& c = cpu();
    return c.active_depth ? (uint32_t)c.active_stack[c.active_depth - 1] : 0u;
}

int sim_cpu_execution_priority() { return execution_priority(); }

void sim_cpu_exception_set_pending(int exception) {
    if (exception < 2 || exception >= kSimExceptionCount)
        sim_cpu_halt(SimOutcomeModelError, "sim: bad exception number");
    set_pending(exception, true);
}

bool sim_cpu_exception_is_pending(int exception) {
    return exception >= 2 && exception < kSimExceptionCount && cpu().exc[exception].pending;
}

void sim_cpu_exception_set_priority(int exception, uint8_t priority) {
    if (exception < 4 || exception >= kSimExceptionCount)
        sim_cpu_halt(SimOutcomeModelError, "sim: bad exception number");
    cpu().exc[exception].priority = priority & kPriorityMask;
    changed(cpu());
}

uint8_t sim_cpu_exception_get_priority(int exception) {
    if (exception < 4 || exception >= kSimExceptionCount) return 0;
    return cpu().exc[exception].priority;
}

void sim_cpu_exception_set_handler(int exception, void (*handler)()) {
    if (exception < 2 || exception >= kSimExceptionCount)
        sim_cpu_halt(SimOutcomeModelError, "sim: bad exception number");
    cpu().exc[exception].handler = handler;
}

void sim_cpu_set_exception_entry(void (*entry)(int exception)) {
    cpu().entry = entry;
    changed(cpu());
}

void sim_cpu_take_exceptions() {
    Cpu& c = cpu();
    c.entry_allowed = true;
    deliver();
    c.entry_allowed = false;
}

bool sim_cpu_exception_return(int exception) {
    Cpu& c = cpu();
    if (c.active_depth == 0 || c.active_stack[c.active_depth - 1] != exception) return false;
    c.active_depth--;
    c.exc[exception].active = false;
    changed(c);
    return true;
}

bool sim_cpu_has_ready_exception() { return cpu().ready_count != 0; }

void sim_cpu_enter_thread_mode() {
    Cpu& c = cpu();
    for (int i = 0; i < c.active_depth; i++) c.exc[c.active_stack[i]].active = false;
    c.active_depth = 0;
    changed(c);
}

constinit uint64_t g_sim_exceptions_taken = 0;

// --- SysTick ---------------------------------------------------------------------------------------

void sim_systick_start(uint64_t period_ns) {
    Cpu& c = cpu();
    c.systick_running = period_ns != 0;
    c.systick_period_ns = period_ns;
    c.systick_next_ns = c.systick_running ? now() + period_ns : UINT64_MAX;
    update_horizon(c);
}

void sim_systick_stop() {
    Cpu& c = cpu();
    c.systick_running = false;
    c.systick_next_ns = UINT64_MAX;
    update_horizon(c);
}

bool sim_systick_is_running() { return cpu().systick_running; }
uint64_t sim_systick_next_ns() { return cpu().systick_next_ns; }
uint64_t sim_systick_period_ns() { return cpu().systick_period_ns; }

void sim_systick_skip(uint64_t ticks) {
    Cpu& c = cpu();
    if (c.systick_running) c.systick_next_ns += ticks * c.systick_period_ns;
    update_horizon(c);
}

// --- the run's end ------------------------------------------------------------------------------------

const char* sim_outcome_name(SimOutcome outcome) {
    switch (outcome) {
    case SimOutcomeNone: return "running";
    case SimOutcomeReset: return "reset";
    case SimOutcomePowerCycle: return "power cycle";
    case SimOutcomeDfu: return "dfu";
    case SimOutcomeCrashed: return "crashed";
    case SimOutcomeIdle: return "idle";
    case SimOutcomeTimeLimit: return "time limit";
    case SimOutcomeModelError: return "model error";
    case SimOutcomeCut: return "power cut";
    case SimOutcomeInterrupted: return "interrupted";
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

void sim_cpu_set_time_limit_ns(uint64_t limit_ns) {
    cpu().time_limit_ns = limit_ns;
    cpu().past_limit_ns = limit_ns == UINT64_MAX ? UINT64_MAX : limit_ns + 1;
    update_horizon(cpu());
}

void sim_cpu_reset() {
    Cpu& c = cpu();
    now() = 0;
    c.time_limit_ns = UINT64_MAX;
    c.past_limit_ns = UINT64_MAX;
    c.heap_size = 0;
    c.slots.clear();
    c.free_head = kNoSlot;
    c.dead_entries = 0;
    for (auto& e : c.exc) {
        e.pending = false;
        e.enabled = false;
        e.active = false;
        e.ready = false;
        e.priority = 0;
    }
    c.ready_count = 0;
    for (auto& w : c.ready_bits) w = 0;
    for (auto& w : g_sim_irq_pending) w = 0;
    init_system_exceptions();
    c.active_depth = 0;
    c.primask = 0;
    c.basepri = 0;
    g_sim_exceptions_taken = 0;
    changed(c);
    sim_systick_stop();
    sim_core_cm33_reset();
}

namespace {
// System exceptions are always enabled, from power-on.
[[maybe_unused]] const bool g_system_exceptions_enabled = (init_system_exceptions(), true);
} // namespace
