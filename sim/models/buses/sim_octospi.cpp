// OCTOSPI1 model. See sim_octospi.h for the method.

#include "sim/models/buses/sim_octospi.h"

#include <algorithm>
#include <vector>

#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/octospi.h"
#include "opal_hal/regs/stm32u5_irqn.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"
#include "sim/models/buses/sim_buses.h"
#include "sim/models/buses/sim_reg_block.h"
#include "sim/models/buses/sim_gpdma.h"
#include "sim/models/mcu/sim_mcu.h"

// Simulates the output line as a time in picoseconds: line_free_ps says when the last queued byte
// is out, and bytes from DR writes or from the DMA channel push it later. Firmware accesses arrive
// through octospi_read and octospi_write. A DR byte reaches the device at once, while DMA bytes
// stay in the channel until plan pulls those whose time has passed. plan runs on CR writes, on
// calls from the GPDMA watcher and on its own timed event. The state sits in g_octospi, while the
// clock rate is kept apart and so survives a reset.
OPAL_REG_BLOCK_DEFINE(OCTOSPI_TypeDef, OCTOSPI1);
OPAL_REG_BLOCK_DEFINE(OCTOSPIM_TypeDef, OCTOSPIM);

namespace {

constexpr uint32_t kOffCR = 0x000, kOffSR = 0x020, kOffFCR = 0x024, kOffDR = 0x050;
constexpr uint32_t kFifoBytes = 32;
constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;
// The FCR clear bits are taken at the same positions as the SR flags, so one mask serves both.
constexpr uint32_t kClearable = OCTOSPI_SR_TEF | OCTOSPI_SR_TCF | OCTOSPI_SR_SMF | OCTOSPI_SR_TOF;

struct Octospi {
    uint64_t line_free_ps = 0; // when the last queued byte is out
    // The DMA block on the line: its first byte not yet delivered starts at
    // run_start_ps.
    bool dma_run = false;
    uint64_t run_start_ps = 0;
    uint64_t run_event = 0;
    uint64_t run_end_ns = 0; // when run_event is due
    uint64_t idle_event = 0;
    uint64_t transfer_bytes = 0; // bytes out since the defined-length transfer began
    uint32_t flags = 0;          // TEF, TCF, SMF, TOF
    uint64_t sent = 0;
    SimOctospiDevice device{nullptr, nullptr, nullptr};
    std::vector<uint8_t> buffer;
};

Octospi g_octospi;
uint64_t g_kernel_clock_hz = 160000000u;

uint32_t raw(OpalReg32& r) { return *r.raw(); }
uint64_t now_ps() { return sim_clock_now_ns() * 1000u; }
// Rounds up so that an event never fires before the byte it stands for is out: 12500 ps becomes 13
// ns.
uint64_t ns_up(uint64_t ps) { return (ps + 999) / 1000; }

// Zero means no data phase, which callers must rule out before dividing by the result. Example: at
// 160 MHz, a DMODE of 3 (2 clocks) and a PRESCALER field of 1 (divide by 2) give 2 * 2 * 10^12 /
// 160000000 = 25000 ps, or 12500 ps with DDTR.
uint64_t byte_ps() {
    const uint32_t dmode = (raw(OCTOSPI1->CCR) & OCTOSPI_CCR_DMODE_Msk) >> OCTOSPI_CCR_DMODE_Pos;
    static constexpr uint32_t kClocks[8] = {0, 8, 4, 2, 1, 0, 0, 0};
    if (kClocks[dmode] == 0) return 0;
    const uint64_t presc = (raw(OCTOSPI1->DCR2) & OCTOSPI_DCR2_PRESCALER_Msk) + 1u;
    uint64_t ps = kClocks[dmode] * presc * 1000000000000ull / g_kernel_clock_hz;
    if (raw(OCTOSPI1->CCR) & OCTOSPI_CCR_DDTR) ps /= 2;
    return ps;
}

// Works the line out afresh from flags and enables, so it has to be called after a change to
// either; clearing the flag or its enable also takes the pending interrupt back.
void update_irq() {
    const uint32_t cr = raw(OCTOSPI1->CR);
    const bool pending = ((g_octospi.flags & OCTOSPI_SR_TCF) && (cr & OCTOSPI_CR_TCIE)) ||
                         ((g_octospi.flags & OCTOSPI_SR_TEF) && (cr & OCTOSPI_CR_TEIE));
    if (pending)
        sim_irq_set_pending(OCTOSPI1_IRQn);
    else
        sim_irq_clear_pending(OCTOSPI1_IRQn);
}

// Whether bytes may go out now; reports why not.
bool can_send(const char* what) {
    const uint32_t cr = raw(OCTOSPI1->CR);
    const uint32_t ccr = raw(OCTOSPI1->CCR);
    const char* problem = nullptr;
    if (!(cr & OCTOSPI_CR_EN))
        problem = "the peripheral is disabled";
    else if ((cr & OCTOSPI_CR_FMODE_Msk) != OCTOSPI_CR_FMODE_INDIRECT_WRITE)
        problem = "not in indirect-write mode";
    else if (ccr & (OCTOSPI_CCR_IMODE_Msk | OCTOSPI_CCR_ADMODE_Msk | OCTOSPI_CCR_ABMODE_Msk))
        problem = "instruction, address or alternate-byte phases are not modelled";
    else if (byte_ps() == 0)
        problem = "there is no data phase";
    if (problem == nullptr) return true;
    sim_mcu_fault("OCTOSPI1", "%s while %s", what, problem);
    return false;
}

// DLR holds the length minus one: with DLR = 9 the tenth byte sets TCF and the count starts again
// for the next transfer.
void count_out(uint64_t n) {
    g_octospi.sent += n;
    const uint32_t dlr = raw(OCTOSPI1->DLR);
    if (dlr == kUndefinedLength) return;
    g_octospi.transfer_bytes += n;
    if (g_octospi.transfer_bytes >= uint64_t(dlr) + 1u) {
        g_octospi.transfer_bytes = 0;
        g_octospi.flags |= OCTOSPI_SR_TCF;
        update_irq();
    }
}

// Counts first, so TCF and the interrupt are already up to date when the device callback runs. For
// a DR byte, end_ps still lies in the future.
void deliver(const uint8_t* bytes, size_t n, uint64_t end_ps) {
    count_out(n);
    if (g_octospi.device.on_bytes != nullptr)
        g_octospi.device.on_bytes(g_octospi.device.context, bytes, n, ns_up(end_ps));
}

void idle_event(void*) {
    g_octospi.idle_event = 0;
    if (g_octospi.dma_run) return;
    if (g_octospi.device.on_idle != nullptr) g_octospi.device.on_idle(g_octospi.device.context, sim_clock_now_ns());
}

// Replaces any pending idle event, so a string of DR writes gives one idle call, after the last
// byte.
void schedule_idle() {
    if (g_octospi.idle_event != 0) sim_event_cancel(g_octospi.idle_event);
    g_octospi.idle_event =
        sim_event_schedule_at(ns_up(std::max(g_octospi.line_free_ps, now_ps())), idle_event, nullptr);
}

bool dma_wanted() {
    const uint32_t cr = raw(OCTOSPI1->CR);
    return (cr & OCTOSPI_CR_EN) && (cr & OCTOSPI_CR_DMAEN) && sim_gpdma_request_ready(OCTOSPI1_GPDMA_REQUEST);
}

void plan();

void run_event(void*) {
    // The handle must be cleared before planning: plan takes a nonzero handle as an event still to
    // come and could return without scheduling the next one.
    g_octospi.run_event = 0;
    plan();
}

void stop_run() {
    if (g_octospi.run_event != 0) sim_event_cancel(g_octospi.run_event);
    g_octospi.run_event = 0;
    if (!g_octospi.dma_run) return;
    g_octospi.dma_run = false;
    // run_start_ps can lie ahead of now when DR bytes were still queued as the run began; the
    // maximum keeps their time on the line.
    g_octospi.line_free_ps = std::max(g_octospi.run_start_ps, now_ps());
    schedule_idle();
}

// Delivers the DMA bytes out by now, then plans the rest: the channel's
// block (or the next block of its list) from when the line is free, or the
// run's end when the channel has nothing more.
void plan() {
    const uint64_t now = now_ps();
    const uint64_t per_byte = byte_ps();
    if (g_octospi.dma_run && per_byte != 0 && now > g_octospi.run_start_ps) {
        // Only whole bytes count. With 25000 ps per byte and 60000 ps gone, two are due and
        // run_start_ps moves on by 50000, so the third keeps the time it has already had.
        const uint64_t due = (now - g_octospi.run_start_ps) / per_byte;
        if (due > 0) {
            g_octospi.buffer.resize(size_t(due));
            const size_t n = sim_gpdma_pull(OCTOSPI1_GPDMA_REQUEST, g_octospi.buffer.data(), size_t(due));
            g_octospi.run_start_ps += n * per_byte;
            g_octospi.line_free_ps = g_octospi.run_start_ps;
            if (n > 0) deliver(g_octospi.buffer.data(), n, g_octospi.run_start_ps);
        }
    }
    // Checked after the pull, since that may have used up the channel's last block.
    if (!dma_wanted()) {
        stop_run();
        return;
    }
    if (!g_octospi.dma_run) {
        if (!can_send("the DMA channel feeds it")) return;
        g_octospi.dma_run = true;
        // DMA bytes queue behind DR bytes that are still going out.
        g_octospi.run_start_ps = std::max(g_octospi.line_free_ps, now);
        if (g_octospi.idle_event != 0) sim_event_cancel(g_octospi.idle_event);
        g_octospi.idle_event = 0;
    }
    SimGpdmaRequestState state;
    sim_gpdma_request_state(OCTOSPI1_GPDMA_REQUEST, &state);
    // Up to the block's end, or to its half while the firmware waits for the
    // half-transfer interrupt.
    uint64_t bytes = state.block_left;
    const size_t half = state.block_size / 2;
    // Example: of a 100-byte block with 100 left, the first stop is after 50 bytes; with 50 left
    // the condition fails and the run goes to the block's end.
    if ((state.irq_enables & DMA_CCR_HTIE) && state.block_left > half) bytes = state.block_left - half;
    // Measured from run_start_ps and not from now, so planning again partway gives the same end
    // time and the pending event can stay.
    const uint64_t end_ns = ns_up(g_octospi.run_start_ps + bytes * per_byte);
    if (g_octospi.run_event != 0 && g_octospi.run_end_ns == end_ns) return; // a poll: nothing changed
    if (g_octospi.run_event != 0) sim_event_cancel(g_octospi.run_event);
    g_octospi.run_end_ns = end_ns;
    g_octospi.run_event = sim_event_schedule_at(end_ns, run_event, nullptr);
}

void dma_watcher(void*) { plan(); }

void write_dr(uint32_t value) {
    if (!can_send("DR written")) return;
    if (g_octospi.dma_run) {
        sim_mcu_fault("OCTOSPI1", "DR written while the DMA channel feeds the FIFO");
        return;
    }
    const uint64_t now = now_ps();
    const uint64_t per_byte = byte_ps();
    // Rounded up, so a byte partly out still takes a FIFO place: 30000 ps left at 25000 ps per
    // byte counts as 2. can_send has already ruled out a zero byte time.
    const uint64_t queued = g_octospi.line_free_ps > now ? (g_octospi.line_free_ps - now + per_byte - 1) / per_byte : 0;
    if (queued >= kFifoBytes) {
        sim_mcu_fault("OCTOSPI1", "DR written with the FIFO full");
        return;
    }
    g_octospi.line_free_ps = std::max(g_octospi.line_free_ps, now) + per_byte;
    // One DR write sends one byte, the low one, whatever the upper bits hold.
    const uint8_t byte = uint8_t(value);
    deliver(&byte, 1, g_octospi.line_free_ps);
    schedule_idle();
}

uint32_t octospi_read(void*, uint32_t offset, volatile uint32_t* backing) {
    switch (offset) {
    case kOffSR: {
        const uint64_t now = now_ps();
        const uint64_t per_byte = byte_ps();
        uint64_t level = 0;
        if (g_octospi.dma_run)
            level = kFifoBytes;
        else if (per_byte != 0 && g_octospi.line_free_ps > now)
            level = (g_octospi.line_free_ps - now + per_byte - 1) / per_byte;
        level = std::min<uint64_t>(level, kFifoBytes);
        const uint32_t threshold = ((raw(OCTOSPI1->CR) & OCTOSPI_CR_FTHRES_Msk) >> OCTOSPI_CR_FTHRES_Pos) + 1u;
        uint32_t sr = g_octospi.flags | uint32_t(level << OCTOSPI_SR_FLEVEL_Pos);
        if (level > 0) sr |= OCTOSPI_SR_BUSY;
        // Example: FTHRES = 3 asks for 4 free bytes, so FTF is set at a level of 28 and clear at
        // 29.
        if (kFifoBytes - level >= threshold) sr |= OCTOSPI_SR_FTF;
        return sr;
    }
    case kOffFCR:
    case kOffDR: return 0;
    default: return *backing;
    }
}

void octospi_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    switch (offset) {
    case kOffCR:
        if (value & (OCTOSPI_CR_FTIE | OCTOSPI_CR_SMIE | OCTOSPI_CR_TOIE)) {
            sim_mcu_fault("OCTOSPI1", "FIFO threshold, status match or time-out interrupts are not modelled");
        }
        plan(); // bytes out so far under the old settings
        if (value & OCTOSPI_CR_ABORT) {
            stop_run();
            // Drops the time of bytes still queued, so the line is free from now on.
            g_octospi.line_free_ps = std::min(g_octospi.line_free_ps, now_ps());
            g_octospi.transfer_bytes = 0;
            g_octospi.flags |= OCTOSPI_SR_TCF;
            // ABORT is not stored, so it reads back as 0.
            value &= ~OCTOSPI_CR_ABORT;
        }
        *backing = value;
        if (!(value & OCTOSPI_CR_EN)) {
            stop_run();
            g_octospi.transfer_bytes = 0;
        } else {
            // Needs the new CR stored first, because dma_wanted and can_send read it from the
            // register.
            plan();
        }
        update_irq();
        break;
    case kOffSR: break;
    case kOffFCR:
        g_octospi.flags &= ~(value & kClearable);
        update_irq();
        break;
    case kOffDR: write_dr(value); break;
    default: *backing = value; break;
    }
}

constexpr SimRegOps octospi_ops = {octospi_read, octospi_write};

} // namespace

void sim_octospi_reset() {
    // Events are cancelled before the state is replaced, as their handles would be lost with it.
    if (g_octospi.run_event != 0) sim_event_cancel(g_octospi.run_event);
    if (g_octospi.idle_event != 0) sim_event_cancel(g_octospi.idle_event);
    const SimOctospiDevice device = g_octospi.device;
    g_octospi = Octospi{};
    g_octospi.device = device;
    sim_reg_block_clear(OCTOSPI1);
    sim_reg_block_clear(OCTOSPIM);
    // Reset values: the port configuration registers of the I/O manager.
    *OCTOSPIM->PCR[0].raw() = 0x03010111u;
    *OCTOSPIM->PCR[1].raw() = 0x07050333u;
}

void sim_octospi_attach() {
    sim_octospi_reset();
    sim_regs_attach(OCTOSPI1, sizeof(OCTOSPI_TypeDef), &octospi_ops, nullptr);
    sim_gpdma_set_watcher(OCTOSPI1_GPDMA_REQUEST, dma_watcher, nullptr);
}

void sim_octospi_set_device(const SimOctospiDevice* device) {
    // The callbacks are copied, so the caller's struct may go away, but the context pointer must
    // stay valid while the device is attached.
    g_octospi.device = device != nullptr ? *device : SimOctospiDevice{nullptr, nullptr, nullptr};
}

// Must not be zero, since byte_ps divides by it. Times already in line_free_ps are left as they
// are.
void sim_octospi_set_kernel_clock_hz(uint64_t hz) { g_kernel_clock_hz = hz; }

uint64_t sim_octospi_byte_ns() { return ns_up(byte_ps()); }

uint64_t sim_octospi_bytes_sent() { return g_octospi.sent; }

namespace {
// Linking this model in sets it up at every boot.
[[maybe_unused]] const bool registered = (sim_buses_register_boot_hook(), true);
} // namespace
