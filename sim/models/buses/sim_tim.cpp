// TIM5 and TIM8 models. See sim_tim.h for the method.

#include "sim/models/buses/sim_tim.h"

#include <algorithm>
#include <array>

#include "opal_hal/regs/stm32u5_irqn.h"
#include "opal_hal/regs/tim.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"
#include "sim/models/buses/sim_buses.h"
#include "sim/models/buses/sim_reg_block.h"
#include "sim/models/mcu/sim_mcu.h"

// Answers register accesses to TIM5 and TIM8 by arithmetic on a start time in picoseconds, the
// current register values and the virtual clock. Flags have two parts: those stored in the timer,
// and those derived from events after `since_ps`; `fold` moves the second part into the first. A
// write goes through `tim_write`, which stops an expired one-pulse counter, applies the register's
// effect and ends in `update_irq`, where the pending state and the next host event are renewed.
// The query functions at the end work from the same state, so `sim_tim_reset` must have filled in
// the block pointers first.
OPAL_REG_BLOCK_DEFINE(TIM_TypeDef, TIM5);
OPAL_REG_BLOCK_DEFINE(TIM_TypeDef, TIM8);

namespace {

constexpr uint32_t kOffCR1 = 0x00, kOffDIER = 0x0C, kOffSR = 0x10, kOffEGR = 0x14, kOffCNT = 0x24, kOffPSC = 0x28,
                   kOffARR = 0x2C, kOffRCR = 0x30;
constexpr uint64_t kNever = UINT64_MAX;
// The flags the model computes: the update and the four compares.
constexpr uint32_t kTimedFlags = TIM_SR_UIF | TIM_SR_CC1IF | TIM_SR_CC2IF | TIM_SR_CC3IF | TIM_SR_CC4IF;
constexpr uint32_t kSrFlags = 0x3FFFu;

struct Timer {
    const char* name = "";
    TIM_TypeDef* block = nullptr;
    bool running = false;
    // Set back by the count the counter started from, so it can lie before the moment of enabling.
    uint64_t start_ps = 0;
    uint64_t end_ps = kNever;   // one-pulse mode: when the counter stops
    uint32_t stopped_count = 0; // CNT while stopped
    uint32_t flags = 0;         // flags set up to `since_ps`
    uint64_t since_ps = 0;      // timed flags count events after this
    // Zero when nothing is scheduled.
    uint64_t event = 0;         // the scheduled interrupt check
    SimTimWatcher watcher = nullptr;
    void* watcher_context = nullptr;
};

uint64_t g_clock_hz = 160000000u;
std::array<Timer, SimTimCount> g_timers;

uint32_t raw(OpalReg32& r) { return *r.raw(); }
uint64_t now_ps() { return sim_clock_now_ns() * 1000u; }

// With a 160 MHz clock, PSC 0 gives 6250 ps and PSC 15 gives 100000 ps.
uint64_t tick_ps(Timer& t) { return (uint64_t(raw(t.block->PSC) & 0xFFFFu) + 1u) * 1000000000000ull / g_clock_hz; }
// The sum is 64 bits wide because ARR 0xFFFFFFFF means 2^32 counts, which would wrap to 0 in 32
// bits and make the divisions by the period fail.
uint64_t period_counts(Timer& t) { return uint64_t(raw(t.block->ARR)) + 1u; }
uint64_t period_ps(Timer& t) { return period_counts(t) * tick_ps(t); }

// Time of the first event of `flag` after the counter's start (compare n at
// CCRn counts, the update at the period's end); kNever when it never happens.
uint64_t first_ps(Timer& t, uint32_t flag) {
    if (flag == TIM_SR_UIF) return t.start_ps + period_ps(t);
    const OpalReg32* ccr[] = {&t.block->CCR1, &t.block->CCR2, &t.block->CCR3, &t.block->CCR4};
    for (int n = 0; n < 4; n++) {
        if (flag != (TIM_SR_CC1IF << n)) continue;
        const uint32_t value = *const_cast<OpalReg32*>(ccr[n])->raw();
        if (value > raw(t.block->ARR)) return kNever;
        return t.start_ps + value * tick_ps(t);
    }
    return kNever;
}

// Events of `flag` at or before `at`.
uint64_t events_by(Timer& t, uint32_t flag, uint64_t at) {
    if (!t.running) return 0;
    // Events end with a one-pulse counter, however late the question is asked; the update at
    // `end_ps` itself still counts.
    at = std::min(at, t.end_ps);
    const uint64_t first = first_ps(t, flag);
    if (first == kNever || at < first) return 0;
    // For a 6250000 ps period and a first event at 625000, asking at 7000000 gives 6375000 /
    // 6250000 = 1, plus the first one: 2 events.
    return (at - first) / period_ps(t) + 1;
}

uint32_t timed_flags(Timer& t, uint64_t at) {
    uint32_t out = 0;
    // Shifting one bit at a time relies on UIF and CC1IF to CC4IF being adjacent bits in that
    // order.
    for (uint32_t flag = TIM_SR_UIF; flag <= TIM_SR_CC4IF; flag <<= 1) {
        // Comparing two counts means an event exactly at `since_ps` is not reported again, so a
        // flag the firmware cleared stays clear until the next event.
        if (events_by(t, flag, at) > events_by(t, flag, t.since_ps)) out |= flag;
    }
    return out;
}

uint32_t current_flags(Timer& t) { return t.flags | timed_flags(t, now_ps()); }

// Takes the events so far into the stored flags (before the timing changes).
void fold(Timer& t) {
    // The flags must be taken before `since_ps` moves, or the events between the old and the new
    // time would be lost.
    t.flags = current_flags(t);
    t.since_ps = now_ps();
}

// A one-pulse counter past its end has stopped.
void settle(Timer& t) {
    if (t.running && now_ps() >= t.end_ps) {
        // Must come before `running` goes false, since `events_by` returns 0 for a stopped counter
        // and the last update would vanish.
        fold(t);
        t.running = false;
        t.stopped_count = 0;
        *t.block->CR1.raw() = *t.block->CR1.raw() & ~TIM_CR1_CEN;
    }
}

uint32_t count_now(Timer& t) {
    settle(t);
    if (!t.running) return t.stopped_count;
    return uint32_t(((now_ps() - t.start_ps) / tick_ps(t)) % period_counts(t));
}

// Only TIM5 has an interrupt here; the -1 for TIM8 makes `update_irq` return before it touches
// pending bits or events.
int irqn_of(Timer& t) { return &t == &g_timers[SimTim5] ? TIM5_IRQn : -1; }

void update_irq(Timer& t);

void irq_event(void* context) {
    Timer& t = *static_cast<Timer*>(context);
    // This event has already fired, so its handle is dropped before `update_irq` would try to
    // cancel it.
    t.event = 0;
    update_irq(t);
}

// Pending while an enabled flag is set; otherwise, while the counter runs, a
// check is scheduled at the next event of an enabled flag.
void update_irq(Timer& t) {
    settle(t);
    const int irqn = irqn_of(t);
    if (irqn < 0) return;
    if (t.event != 0) sim_event_cancel(t.event);
    t.event = 0;
    const uint32_t dier = raw(t.block->DIER) & kTimedFlags;
    const uint32_t flags = current_flags(t);
    if (flags & raw(t.block->DIER))
        sim_irq_set_pending(irqn);
    else
        sim_irq_clear_pending(irqn);
    // A flag that is already set needs no event: clearing it takes an SR write, which comes back
    // through here.
    const uint32_t waiting = dier & ~flags;
    if (!t.running || waiting == 0) return;
    const uint64_t now = now_ps();
    uint64_t next = kNever;
    for (uint32_t flag = TIM_SR_UIF; flag <= TIM_SR_CC4IF; flag <<= 1) {
        if (!(waiting & flag)) continue;
        const uint64_t first = first_ps(t, flag);
        if (first == kNever) continue;
        // The number of past events times the period, added to the first, is the first event
        // strictly after now: with 2 events by 7000000 in a 6250000 ps period, 625000 + 12500000 =
        // 13125000.
        const uint64_t at = first + events_by(t, flag, now) * period_ps(t);
        if (at <= t.end_ps) next = std::min(next, at);
    }
    // Rounded up to whole nanoseconds, 6250 ps becoming 7 ns; rounded down, the check would run
    // before the event and find the flag still clear.
    if (next != kNever) t.event = sim_event_schedule_at((next + 999) / 1000, irq_event, &t);
}

void start(Timer& t, uint32_t from_count) {
    const uint64_t now = now_ps();
    t.running = true;
    // Dating the start back makes `count_now` continue from `from_count`. The limit keeps the
    // subtraction from wrapping below time 0 early in a run.
    t.start_ps = now - std::min<uint64_t>(now, uint64_t(from_count) * tick_ps(t));
    // Counted from the backdated start, so RCR 3 gives four periods less the part `from_count`
    // already covers.
    t.end_ps = (raw(t.block->CR1) & TIM_CR1_OPM)
                   ? t.start_ps + (uint64_t(raw(t.block->RCR) & TIM_RCR_REP_Msk) + 1u) * period_ps(t)
                   : kNever;
}

uint32_t tim_read(void* model, uint32_t offset, volatile uint32_t* backing) {
    Timer& t = *static_cast<Timer*>(model);
    switch (offset) {
    case kOffCR1: settle(t); return *backing;
    // Needs no `settle`, because `events_by` already cuts off at the one-pulse end.
    case kOffSR: return current_flags(t);
    case kOffEGR: return 0;
    case kOffCNT: return count_now(t);
    default: return *backing;
    }
}

void tim_write(void* model, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    Timer& t = *static_cast<Timer*>(model);
    // The first call lets the watcher account for the time so far under the old timing; the
    // second, at the end, shows it the new one.
    if (t.watcher != nullptr) t.watcher(t.watcher_context);
    settle(t);
    switch (offset) {
    case kOffCR1: {
        const bool was = t.running;
        *backing = value;
        // CR1 is already stored at this point, which `start` relies on to read the OPM bit.
        if (!was && (value & TIM_CR1_CEN)) {
            // Moves `since_ps` to now, so resuming at count 600 with a compare at 100 does not
            // raise that compare again, although the backdated start puts it in the past.
            fold(t);
            start(t, t.stopped_count);
        } else if (was && !(value & TIM_CR1_CEN)) {
            // The count and the flags are both taken while `running` is still true; afterwards
            // neither could be derived from the clock.
            t.stopped_count = count_now(t);
            fold(t);
            t.running = false;
        }
        break;
    }
    case kOffSR:
        // Brings events up to now into the stored flags, where the mask below can clear them;
        // without it they would be derived again at the next read.
        fold(t);
        t.flags &= value & kSrFlags;
        break;
    case kOffEGR:
        if (value & TIM_EGR_UG) {
            // Past events are dated from the old start, so they are stored before the restart
            // moves it.
            fold(t);
            if (!(raw(t.block->CR1) & TIM_CR1_URS)) t.flags |= TIM_SR_UIF;
            t.stopped_count = 0;
            if (t.running) start(t, 0);
        }
        for (int n = 0; n < 4; n++) {
            if (value & (TIM_EGR_CC1G << n)) {
                fold(t);
                t.flags |= TIM_SR_CC1IF << n;
            }
        }
        break;
    case kOffCNT:
        fold(t);
        t.stopped_count = value;
        if (t.running) start(t, value);
        *backing = value;
        break;
    case kOffPSC:
    case kOffARR:
    case kOffRCR:
        // Past events are worked out from the current values of these registers, so a change in
        // mid-run would move events that have already happened. Rewriting the same value is
        // accepted.
        if (t.running && *backing != value) {
            sim_mcu_fault(t.name, "register 0x%02x changed while the counter runs", offset);
        }
        *backing = value;
        break;
    case kOffDIER:
        if (irqn_of(t) < 0 && value != 0) {
            sim_mcu_fault(t.name, "interrupts enabled (DIER 0x%04x): not modelled", value);
        }
        *backing = value;
        break;
    default: *backing = value; break;
    }
    // Runs for DIER and for the compare registers from 0x34 up, since either side may be written
    // last. A compare above ARR is never reached, so its interrupt would never come.
    if (offset == kOffDIER || offset >= 0x34) {
        const uint32_t dier = raw(t.block->DIER);
        const OpalReg32* ccr[] = {&t.block->CCR1, &t.block->CCR2, &t.block->CCR3, &t.block->CCR4};
        for (int n = 0; n < 4; n++) {
            const uint32_t v = *const_cast<OpalReg32*>(ccr[n])->raw();
            if ((dier & (TIM_DIER_CC1IE << n)) && v > raw(t.block->ARR)) {
                sim_mcu_fault(t.name, "compare %d interrupt enabled with CCR%d %u above ARR %u", n + 1, n + 1, v,
                    raw(t.block->ARR));
            }
        }
    }
    update_irq(t);
    if (t.watcher != nullptr) t.watcher(t.watcher_context);
}

constexpr SimRegOps tim_ops = {tim_read, tim_write};

} // namespace

void sim_tim_reset() {
    static TIM_TypeDef* const blocks[SimTimCount] = {TIM5, TIM8};
    static const char* const names[SimTimCount] = {"TIM5", "TIM8"};
    for (uint32_t i = 0; i < SimTimCount; i++) {
        Timer& t = g_timers[i];
        // Cancelled before the timer is overwritten, as the handle would be lost and the old event
        // would still call `irq_event`.
        if (t.event != 0) sim_event_cancel(t.event);
        // The watcher belongs to another model, so it is carried across the reset.
        const SimTimWatcher watcher = t.watcher;
        void* const context = t.watcher_context;
        t = Timer{};
        t.name = names[i];
        t.block = blocks[i];
        t.watcher = watcher;
        t.watcher_context = context;
        // Clearing leaves ARR at 0, so it is then set to its full range: 32 bits for TIM5, 16 for
        // TIM8.
        sim_reg_block_clear(blocks[i]);
        *blocks[i]->ARR.raw() = i == SimTim5 ? 0xFFFFFFFFu : 0xFFFFu;
    }
}

void sim_tim_attach() {
    sim_tim_reset();
    sim_regs_attach(TIM5, sizeof(TIM_TypeDef), &tim_ops, &g_timers[SimTim5]);
    sim_regs_attach(TIM8, sizeof(TIM_TypeDef), &tim_ops, &g_timers[SimTim8]);
}

// Must not be 0, since `tick_ps` divides by it.
void sim_tim_set_clock_hz(uint64_t hz) { g_clock_hz = hz; }

// The result is a copy, so it has to be fetched again after a write that changes the timing.
SimTimTiming sim_tim_timing(SimTimer timer) {
    Timer& t = g_timers[timer];
    settle(t);
    SimTimTiming out;
    out.running = t.running;
    out.start_ps = t.start_ps;
    out.tick_ps = tick_ps(t);
    out.period_ps = period_ps(t);
    return out;
}

uint64_t sim_tim_updates_by(const SimTimTiming& t, uint64_t at_ns) {
    const uint64_t at = at_ns * 1000u;
    // Returning before the first update also keeps the subtraction below from wrapping when `at`
    // precedes the start.
    if (!t.running || t.period_ps == 0 || at < t.start_ps + t.period_ps) return 0;
    return (at - t.start_ps) / t.period_ps;
}

// Rounding up keeps this in step with `sim_tim_updates_by`: asked at the returned time, that
// function already counts update k.
uint64_t sim_tim_update_ns(const SimTimTiming& t, uint64_t k) { return (t.start_ps + k * t.period_ps + 999) / 1000; }

uint32_t sim_tim_compare(SimTimer timer, int channel) {
    TIM_TypeDef* b = g_timers[timer].block;
    switch (channel) {
    case 1: return raw(b->CCR1);
    case 2: return raw(b->CCR2);
    case 3: return raw(b->CCR3);
    case 4: return raw(b->CCR4);
    default: return 0;
    }
}

bool sim_tim_trigger_is_update(SimTimer timer) {
    return (raw(g_timers[timer].block->CR2) & TIM_CR2_MMS_Msk) == TIM_CR2_MMS_UPDATE;
}

uint64_t sim_tim_burst_ns(SimTimer timer) {
    Timer& t = g_timers[timer];
    const bool one_pulse = raw(t.block->CR1) & TIM_CR1_OPM;
    const bool triggered = (raw(t.block->SMCR) & TIM_SMCR_SMS_Msk) == TIM_SMCR_SMS_TRIGGER;
    if (!one_pulse || !triggered) return 0;
    // RCR 3 with a 6250000 ps period gives 25000 ns.
    return (uint64_t(raw(t.block->RCR) & TIM_RCR_REP_Msk) + 1u) * period_ps(t) / 1000u;
}

bool sim_tim_gclk_follows_scan() {
    TIM_TypeDef* b = g_timers[SimTim8].block;
    const bool from_scan = (raw(b->SMCR) & TIM_SMCR_TS_Msk) == TIM_SMCR_TS_ITR4;
    const bool output = (raw(b->CCER) & TIM_CCER_CCNE(4)) && (raw(b->BDTR) & TIM_BDTR_MOE);
    // A burst length of 0 stands for TIM8 not being in one-pulse trigger mode, so that condition
    // is not tested separately.
    return sim_tim_burst_ns(SimTim8) != 0 && from_scan && output && sim_tim_trigger_is_update(SimTim5);
}

void sim_tim_set_watcher(SimTimer timer, SimTimWatcher watcher, void* context) {
    g_timers[timer].watcher = watcher;
    g_timers[timer].watcher_context = context;
}

namespace {
// Linking this model in sets it up at every boot.
[[maybe_unused]] const bool registered = (sim_buses_register_boot_hook(), true);
} // namespace
