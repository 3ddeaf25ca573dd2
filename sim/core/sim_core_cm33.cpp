// The Cortex-M33 core's registers and intrinsics on the virtual device.
//
// The NVIC and the parts of the SCB that control exceptions are views of the
// virtual CPU's exception state; DWT->CYCCNT follows virtual time at the
// 160 MHz core clock; the fault status registers, VTOR, SysTick and the debug
// registers are plain storage a test can set. A system reset request ends the
// run with the outcome "reset"; entering the system bootloader ends it with
// "dfu".
#include <cstdio>

#include "opal_hal/regs/core_cm33.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"

OPAL_REG_BLOCK_DEFINE(NVIC_Type, NVIC);
OPAL_REG_BLOCK_DEFINE(SCB_Type, SCB);
OPAL_REG_BLOCK_DEFINE(SysTick_Type, SysTick);
OPAL_REG_BLOCK_DEFINE(DWT_Type, DWT);
OPAL_REG_BLOCK_DEFINE(CoreDebug_Type, CoreDebug);

namespace {

// --- constants ---------------------------------------------------------------------

constexpr uint32_t kCpuId = 0x411FD210u; // Arm, Cortex-M33 r1p0
constexpr uint64_t kCoreClockHz = 160000000u;
constexpr uint64_t kNopNs = 6; // one cycle, rounded down
constexpr uint32_t kNvicIser = 0x000, kNvicIcer = 0x080, kNvicIspr = 0x100, kNvicIcpr = 0x180;
constexpr uint32_t kNvicIabr = 0x200, kNvicIpr = 0x300, kNvicStir = 0xE00;
constexpr uint32_t kBankBytes = 0x40; // 16 words of 32 interrupts
constexpr uint32_t kScbCpuid = 0x00, kScbIcsr = 0x04, kScbAircr = 0x0C, kScbShpr = 0x18;
constexpr uint32_t kDwtCtrl = 0x00, kDwtCyccnt = 0x04;
constexpr uint32_t kSystemBootloader = 0x0BF90000u; // system memory, the ST bootloader's vector table

// --- internal helpers ------------------------------------------------------------------

[[noreturn]] void misuse(const char* what) { sim_cpu_halt(SimOutcomeModelError, what); }

bool in_bank(uint32_t offset, uint32_t base) { return offset >= base && offset < base + kBankBytes; }

// Reads one bit per interrupt of the bank at `offset`.
uint32_t bank_bits(uint32_t word, bool (*test)(int)) {
    // Bit b of word w stands for interrupt 32 * w + b, so bit 3 of word 1 is interrupt 35.
    // Interrupts past kSimIrqCount read as 0 rather than halting, unlike writes.
    uint32_t bits = 0;
    for (int b = 0; b < 32; b++) {
        int irqn = (int)word * 32 + b;
        if (irqn < kSimIrqCount && test(irqn)) bits |= 1u << b;
    }
    return bits;
}

// Calls op for the one bits only; zero bits leave their interrupts alone, so the set and clear
// banks need no read-modify-write. Bits are handled in ascending order, and the first one past
// kSimIrqCount ends the run.
void bank_apply(uint32_t word, uint32_t value, void (*op)(int)) {
    for (int b = 0; b < 32; b++) {
        if (!(value & (1u << b))) continue;
        int irqn = (int)word * 32 + b;
        if (irqn >= kSimIrqCount) misuse("sim: NVIC write names an interrupt this chip does not have");
        op(irqn);
    }
}

uint32_t nvic_read(void*, uint32_t offset, volatile uint32_t* backing) {
    uint32_t word = (offset & (kBankBytes - 1)) / 4;
    if (in_bank(offset, kNvicIser) || in_bank(offset, kNvicIcer)) return bank_bits(word, sim_irq_is_enabled);
    if (in_bank(offset, kNvicIspr) || in_bank(offset, kNvicIcpr)) return bank_bits(word, sim_irq_is_pending);
    if (in_bank(offset, kNvicIabr)) return bank_bits(word, sim_irq_is_active);
    if (offset >= kNvicIpr && offset < kNvicIpr + kSimIrqCount) {
        int first = (int)(offset - kNvicIpr);
        uint32_t v = 0;
        for (int i = 0; i < 4 && first + i < kSimIrqCount; i++)
            v |= (uint32_t)sim_irq_get_priority(first + i) << (8 * i);
        return v;
    }
    return *backing;
}

void nvic_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    uint32_t word = (offset & (kBankBytes - 1)) / 4;
    if (in_bank(offset, kNvicIser)) {
        bank_apply(word, value, sim_irq_enable);
    } else if (in_bank(offset, kNvicIcer)) {
        bank_apply(word, value, sim_irq_disable);
    } else if (in_bank(offset, kNvicIspr)) {
        bank_apply(word, value, sim_irq_set_pending);
    } else if (in_bank(offset, kNvicIcpr)) {
        bank_apply(word, value, sim_irq_clear_pending);
    } else if (in_bank(offset, kNvicIabr)) {
        misuse("sim: write to the read-only NVIC IABR");
    } else if (offset >= kNvicIpr && offset < kNvicIpr + 124 * 4) {
        int first = (int)(offset - kNvicIpr);
        for (int i = 0; i < 4; i++) {
            uint8_t byte = (uint8_t)(value >> (8 * i));
            // The last word may reach past the last interrupt. Zero in those bytes is accepted, so
            // a whole-word write that clears priorities works; only a nonzero byte halts.
            if (first + i < kSimIrqCount) {
                sim_irq_set_priority(first + i, byte);
            } else if (byte != 0) {
                misuse("sim: NVIC priority for an interrupt this chip does not have");
            }
        }
    } else if (offset == kNvicStir) {
        if ((int)(value & 0x1FFu) >= kSimIrqCount) misuse("sim: NVIC STIR names an interrupt this chip does not have");
        sim_irq_set_pending((int)(value & 0x1FFu));
    } else {
        *backing = value;
        // Plain storage changes nothing that decides whether an exception is taken, so this path
        // skips the checkpoint.
        return;
    }
    // An interrupt made pending or enabled is taken right after the write.
    sim_cpu_checkpoint();
}

uint32_t scb_read(void*, uint32_t offset, volatile uint32_t* backing) {
    switch (offset) {
    case kScbCpuid: return kCpuId;
    case kScbIcsr: {
        uint32_t v = sim_cpu_get_ipsr() & SCB_ICSR_VECTACTIVE_Msk;
        if (sim_cpu_exception_is_pending(kSimExceptionPendSV)) v |= SCB_ICSR_PENDSVSET_Msk;
        if (sim_cpu_exception_is_pending(kSimExceptionSysTick)) v |= SCB_ICSR_PENDSTSET_Msk;
        return v;
    }
    // The upper half reads as 0xFA05, but a write needs 0x05FA there. A value read from AIRCR must
    // therefore have its upper half replaced before it is written back.
    case kScbAircr: return 0xFA050000u | (*backing & SCB_AIRCR_PRIGROUP_Msk);
    case kScbShpr:
    case kScbShpr + 4:
    case kScbShpr + 8: {
        // The first priority byte belongs to exception 4, so offset 0x1C gives first = 8 and
        // covers exceptions 8 to 11.
        int first = 4 + (int)(offset - kScbShpr);
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v |= (uint32_t)sim_cpu_exception_get_priority(first + i) << (8 * i);
        return v;
    }
    default: return *backing;
    }
}

void scb_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    switch (offset) {
    case kScbCpuid: misuse("sim: write to the read-only SCB CPUID");
    case kScbIcsr:
        if ((value & SCB_ICSR_PENDSVSET_Msk) && (value & SCB_ICSR_PENDSVCLR_Msk))
            misuse("sim: ICSR sets and clears PendSV at once");
        if (value & SCB_ICSR_PENDSVSET_Msk) sim_cpu_exception_set_pending(kSimExceptionPendSV);
        if (value & SCB_ICSR_PENDSTSET_Msk) sim_cpu_exception_set_pending(kSimExceptionSysTick);
        sim_cpu_checkpoint();
        return;
    case kScbAircr:
        if ((value >> SCB_AIRCR_VECTKEY_Pos) != 0x05FAu) misuse("sim: SCB AIRCR written without its key 0x05FA");
        *backing = value & SCB_AIRCR_PRIGROUP_Msk;
        if (value & SCB_AIRCR_SYSRESETREQ_Msk) sim_cpu_halt(SimOutcomeReset, "system reset requested");
        return;
    case kScbShpr:
    case kScbShpr + 4:
    case kScbShpr + 8: {
        int first = 4 + (int)(offset - kScbShpr);
        for (int i = 0; i < 4; i++) {
            uint8_t byte = (uint8_t)(value >> (8 * i));
            int exception = first + i;
            if (exception >= 7 && exception <= 10) continue; // reserved bytes
            sim_cpu_exception_set_priority(exception, byte);
        }
        sim_cpu_checkpoint();
        return;
    }
    default: *backing = value; return;
    }
}

struct CycleCounter {
    bool counting = false;
    uint32_t base = 0;          // value when counting last (re)started or stopped
    uint64_t since_ns = 0;      // virtual time of that moment
    uint64_t hz = kCoreClockHz; // the core clock it counts
    // The count last worked out, to step from: `memo_ns` after since_ns,
    // `memo_cycles` whole cycles in it (low 64 bits) and `memo_rest` the
    // rest, memo_ns x hz - memo_cycles x 10^9 (under 10^9).
    uint64_t memo_ns = 0, memo_cycles = 0, memo_rest = 0;
};
CycleCounter g_cycles;

// The fastest clock for which a second's remainder times the clock fits 64 bits.
constexpr uint64_t kCycleSplitMaxHz = UINT64_MAX / 1000000000u;
// The longest step from the last count that stays in 64 bits at that clock:
// step x hz + rest < (10^9 - 1) x kCycleSplitMaxHz + 10^9 < 2^64.
constexpr uint64_t kCycleStepMaxNs = 999999999u;

// The counter starts again from `base` at the current time.
void cycles_restart() {
    g_cycles.since_ns = sim_clock_now_ns();
    g_cycles.memo_ns = g_cycles.memo_cycles = g_cycles.memo_rest = 0;
}

// Reads come a few accesses apart (a timer polled in a loop): the count
// steps from the last one, elapsed x hz / 10^9 exactly as
// memo_cycles + (memo_rest + step x hz) / 10^9, one division by a constant
// on a short chain. A long step, a faster clock or time that went back
// works the count out afresh: whole seconds count hz cycles each, and the
// rest of a second times the clock fits 64 bits (the counter keeps the low
// 32 bits of the sum). A clock past that takes the 128-bit form.
uint32_t cycles_now() {
    if (!g_cycles.counting) return g_cycles.base;
    const uint64_t ns = sim_clock_now_ns() - g_cycles.since_ns;
    const uint64_t hz = g_cycles.hz;
    if (hz > kCycleSplitMaxHz) return g_cycles.base + (uint32_t)((unsigned __int128)ns * hz / 1000000000u);
    uint64_t cycles, rest;
    if (ns >= g_cycles.memo_ns && ns - g_cycles.memo_ns <= kCycleStepMaxNs) {
        const uint64_t sum = g_cycles.memo_rest + (ns - g_cycles.memo_ns) * hz;
        cycles = g_cycles.memo_cycles + sum / 1000000000u;
        rest = sum % 1000000000u;
    } else {
        const uint64_t seconds = ns / 1000000000u, part = ns % 1000000000u;
        cycles = seconds * hz + part * hz / 1000000000u;
        rest = part * hz % 1000000000u;
    }
    g_cycles.memo_ns = ns;
    g_cycles.memo_cycles = cycles;
    g_cycles.memo_rest = rest;
    return g_cycles.base + (uint32_t)cycles;
}

// Reads the stored register directly; CoreDebug has no read or write hooks in this model.
bool trace_enabled() { return (*bramble_reg_block_CoreDebug.DEMCR.raw() & CoreDebug_DEMCR_TRCENA_Msk) != 0; }

uint32_t dwt_read(void*, uint32_t offset, volatile uint32_t* backing) {
    if (offset == kDwtCyccnt) return cycles_now();
    return *backing;
}

void dwt_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    if (offset == kDwtCyccnt) {
        g_cycles.base = value;
        cycles_restart();
        return;
    }
    if (offset == kDwtCtrl) {
        bool counting = (value & DWT_CTRL_CYCCNTENA_Msk) != 0;
        if (counting && !trace_enabled()) misuse("sim: DWT cycle counter enabled while DEMCR.TRCENA is clear");
        if (counting != g_cycles.counting) {
            g_cycles.base = cycles_now();
            cycles_restart();
            g_cycles.counting = counting;
        }
    }
    *backing = value;
}

const SimRegOps kNvicOps = {nvic_read, nvic_write};
const SimRegOps kScbOps = {scb_read, scb_write};
const SimRegOps kDwtOps = {dwt_read, dwt_write};

// SysTick and CoreDebug are not attached here and so get no hooks.
void attach_core_blocks() {
    sim_regs_attach(&bramble_reg_block_NVIC, sizeof(NVIC_Type), &kNvicOps, nullptr);
    sim_regs_attach(&bramble_reg_block_SCB, sizeof(SCB_Type), &kScbOps, nullptr);
    sim_regs_attach(&bramble_reg_block_DWT, sizeof(DWT_Type), &kDwtOps, nullptr);
}

// The variable exists for its initializer, which attaches the blocks during static initialization,
// before any reset has run.
[[maybe_unused]] const bool g_attached = (attach_core_blocks(), true);

} // namespace

// --- intrinsics -------------------------------------------------------------------------------

extern "C" {

uint32_t bramble_cpu_get_primask(void) { return sim_cpu_get_primask(); }
void bramble_cpu_set_primask(uint32_t value) { sim_cpu_set_primask(value); }
uint32_t bramble_cpu_get_basepri(void) { return sim_cpu_get_basepri(); }
void bramble_cpu_set_basepri(uint32_t value) { sim_cpu_set_basepri(value); }
uint32_t bramble_cpu_get_ipsr(void) { return sim_cpu_get_ipsr(); }
void bramble_cpu_wait_for_interrupt(void) { sim_cpu_wait_for_interrupt(); }
// A barrier is a point where a pending exception can be taken; it spends no virtual time itself.
void bramble_cpu_barrier(void) { sim_cpu_checkpoint(); }
// The breakpoint number is ignored and execution continues, at the cost of a nop.
void bramble_cpu_breakpoint(uint32_t) { sim_cpu_spend_ns(kNopNs); }
void bramble_cpu_nop(void) { sim_cpu_spend_ns(kNopNs); }

// The chip's system-memory bootloader is the one other image the virtual
// device knows: entering it ends the run. Anywhere else there is no image to
// run, and the call returns as a branch that came back.
void bramble_cpu_enter_image(uint32_t vector_table) {
    if (vector_table == kSystemBootloader) sim_cpu_halt(SimOutcomeDfu, "entered the system bootloader");
}

} // extern "C"

// Power-on state of the core registers the models keep (called with the
// CPU reset before a run).
void sim_core_cm33_reset() {
    // Sets since_ns to 0 and the rate back to 160 MHz. The virtual clock must already be at 0, as
    // sim_cpu_reset arranges, or time before the reset would count once the counter is enabled.
    // The raw writes below bypass dwt_write, so they do not stop the counter themselves.
    g_cycles = CycleCounter{};
    *bramble_reg_block_DWT.CTRL.raw() = 0;
    *bramble_reg_block_CoreDebug.DEMCR.raw() = 0;
    *bramble_reg_block_CoreDebug.DHCSR.raw() = 0;
    attach_core_blocks();
}

void sim_core_cm33_set_core_clock_hz(uint64_t hz) {
    g_cycles.base = cycles_now();
    cycles_restart();
    g_cycles.hz = hz;
}

uint64_t sim_core_cm33_core_clock_hz() { return g_cycles.hz; }
