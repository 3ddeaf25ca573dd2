// SPI model. See sim_spi.h for the method.

#include "sim/models/buses/sim_spi.h"

#include <algorithm>

#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/spi.h"
#include "opal_hal/regs/tim.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"
#include "sim/models/buses/sim_buses.h"
#include "sim/models/buses/sim_reg_block.h"
#include "sim/models/buses/sim_gpdma.h"
#include "sim/models/buses/sim_tim.h"
#include "sim/models/mcu/sim_mcu.h"

OPAL_REG_BLOCK_DEFINE(SPI_TypeDef, SPI1);
OPAL_REG_BLOCK_DEFINE(SPI_TypeDef, SPI2);

namespace {

constexpr size_t kFifoDepth = 8;
// Bytes kept for a device that takes runs before they are handed over
// regardless (more than a back panel frame).
constexpr size_t kLineBytes = 16384;
constexpr uint32_t kOffCR1 = 0x00, kOffCFG1 = 0x08, kOffCFG2 = 0x0C, kOffSR = 0x14, kOffIFCR = 0x18, kOffTXDR = 0x20,
                   kOffRXDR = 0x30;

// The firmware's last access to an SPI, as the busy-wait rule sees it.
enum class Access : uint8_t {
    Other,
    Status,
    Fill
};

// Every byte written to TXDR goes into `line` in order:
//   [0, handed)       handed over to the device
//   [handed, done)    completed (end times in end_ns), not yet handed over
//   [done, written)   the transmit FIFO; its head is on the wire while shifting
// so written - done <= kFifoDepth, and the store starts again at 0 whenever
// everything written has been handed over.
struct SpiModel {
    const char* name = "";
    SPI_TypeDef* block = nullptr;
    std::vector<uint8_t> line;
    std::vector<uint64_t> end_ns;
    size_t handed = 0, done = 0, written = 0;
    bool shifting = false;
    bool handing = false;     // a hand-over is in progress (the device may look again)
    uint64_t head_end_ns = 0; // when the head byte's last bit ends
    uint64_t byte_ns = 0;     // one byte at the present settings
    uint32_t flags = 0;       // OVR, EOT as set
    SimSpiDevice device{nullptr, nullptr};
    std::string sent;
    // The busy-wait rule's view (see sim_spi.h).
    Access last = Access::Other;
    uint32_t last_status = 0; // what the last SR read answered
    uint64_t last_ns = 0;     // when the last access was made
    // The shortest time seen between two accesses: one access's own time,
    // once the firmware has made two in a row (polled code does at once).
    uint64_t min_gap_ns = UINT64_MAX;
    bool poll_seen = false; // a poll of SR has been seen
    // poll_seen, running and a device that takes runs: the stream fast
    // paths below may apply.
    bool streaming = false;
    // The last wait for room worked out, so a stream's polls, which meet
    // the same few waits byte after byte, need no division.
    uint64_t memo_wait_ns = 0, memo_gap_ns = 0, memo_step_ns = 0;
};

uint32_t g_kernel_clock_hz = 160000000u;
SpiModel g_spi[SimSpiCount];
bool g_keep_sent = true; // the record of sent bytes (sim_spi_take_sent)

// SPI2's row feed (see sim_spi.h).
struct RowFeed {
    SimSpiRowFeed view;
    SimTimTiming timing;    // TIM5's, when the feed was last planned
    uint64_t processed = 0; // TIM5 updates accounted for
    uint64_t event = 0;
    void (*observer)(void*) = nullptr;
    void* observer_context = nullptr;
    std::vector<uint8_t> buffer;
};
RowFeed g_rows;

uint32_t reg(SpiModel& m, uint32_t offset) {
    return *reinterpret_cast<OpalReg32*>(reinterpret_cast<uint8_t*>(m.block) + offset)->raw();
}

bool running(SpiModel& m) {
    return (reg(m, kOffCR1) & (SPI_CR1_SPE | SPI_CR1_CSTART)) == (SPI_CR1_SPE | SPI_CR1_CSTART);
}

uint64_t byte_ns(SpiModel& m) {
    const uint32_t mbr = (reg(m, kOffCFG1) & SPI_CFG1_MBR_Msk) >> SPI_CFG1_MBR_Pos;
    const uint64_t sck = g_kernel_clock_hz >> (mbr + 1);
    return (8ull * 1000000000ull + sck - 1) / sck;
}

inline size_t queued(const SpiModel& m) { return m.written - m.done; }

// Bytes leave the FIFO back to back, one byte time each, from the moment the
// head started; nothing is scheduled for them. Every look at the model (a
// register access, a device or test asking) first works out the bytes whose
// last bit ended by then, each with its own end time, so what the firmware
// and the device see is the same as with a byte at a time.
void settle_bytes(SpiModel& m, uint64_t until_ns) {
    // The next byte starts only while the peripheral runs (CR1 changes only
    // after a settle, so it is the CR1 of the whole stretch).
    const bool runs_on = running(m);
    size_t n = 1;
    if (runs_on && until_ns - m.head_end_ns >= m.byte_ns) {
        n = size_t(std::min<uint64_t>(queued(m), (until_ns - m.head_end_ns) / m.byte_ns + 1));
    }
    for (size_t i = 0; i < n; i++) m.end_ns[m.done + i] = m.head_end_ns + i * m.byte_ns;
    m.done += n;
    if (m.done == m.written || !runs_on) {
        m.shifting = false;
        return;
    }
    m.head_end_ns += n * m.byte_ns;
}

inline void settle(SpiModel& m, uint64_t until_ns) {
    if (m.shifting && m.head_end_ns <= until_ns) settle_bytes(m, until_ns);
}

// Gives the device (and the sent record) the completed bytes that ended by
// `until_ns`.
void hand_over(SpiModel& m, uint64_t until_ns) {
    if (m.handing) return;
    size_t end = m.done;
    while (end > m.handed && m.end_ns[end - 1] > until_ns) end--;
    if (end > m.handed) {
        const size_t first = m.handed, n = end - first;
        if (g_keep_sent) m.sent.append(reinterpret_cast<const char*>(&m.line[first]), n);
        m.handed = end;
        m.handing = true;
        if (m.device.on_bytes != nullptr) {
            m.device.on_bytes(m.device.context, &m.line[first], &m.end_ns[first], n);
        } else if (m.device.on_byte != nullptr) {
            for (size_t i = first; i < end; i++) (void)m.device.on_byte(m.device.context, m.line[i], m.end_ns[i]);
        }
        m.handing = false;
    }
    if (m.handed == m.written) m.handed = m.done = m.written = 0;
}

// A look from outside the bus: everything that ended by `until_ns`.
void settle_and_hand_over(SpiModel& m, uint64_t until_ns) {
    settle(m, until_ns);
    hand_over(m, until_ns);
}

// A register access: the bytes that completed by now; a device that takes
// bytes one at a time gets them at once.
inline void look(SpiModel& m, uint64_t now) {
    settle(m, now);
    if (m.device.on_bytes == nullptr && m.done > m.handed) hand_over(m, now);
}

// A gap of 0 (accesses that cost no time) leaves no poll to find.
inline void note_access(SpiModel& m, Access access, uint64_t now) {
    const uint64_t gap = now - m.last_ns; // huge after a reset of the clock
    if (gap < m.min_gap_ns) m.min_gap_ns = gap;
    m.last = access;
    m.last_ns = now;
}

void update_streaming(SpiModel& m) { m.streaming = m.poll_seen && running(m) && m.device.on_bytes != nullptr; }

// The byte on the wire keeps its end; the ones after it take the new time.
void settings_changed(SpiModel& m) { m.byte_ns = byte_ns(m); }

void start_shift(SpiModel& m) {
    if (m.shifting || queued(m) == 0 || !running(m)) return;
    m.shifting = true;
    m.byte_ns = byte_ns(m);
    m.head_end_ns = sim_clock_now_ns() + m.byte_ns;
}

// Room for one more byte at the end of the store: what completed is handed
// over now and the FIFO's bytes move to the front.
void make_room(SpiModel& m) {
    hand_over(m, UINT64_MAX);
    const size_t n = queued(m);
    std::copy(m.line.begin() + ptrdiff_t(m.done), m.line.begin() + ptrdiff_t(m.written), m.line.begin());
    m.handed = m.done = 0;
    m.written = n;
}

inline uint32_t status(const SpiModel& m) {
    const size_t n = queued(m);
    uint32_t sr = m.flags;
    if (n < kFifoDepth) sr |= SPI_SR_TXP;
    if (n == 0 && !m.shifting) sr |= SPI_SR_TXC;
    return sr;
}

// The rest of a busy-wait read at once: the poll's reads every `period` up
// to the first at or after the status changes by itself (TXP when the head
// leaves a full FIFO, TXC when the last byte ends), when nothing else can
// happen before then. Returns the time of that read.
uint64_t skip_poll(SpiModel& m, uint64_t now, uint64_t period, uint32_t* sr) {
    if (!running(m)) return now;
    // The head ends after now (the look settled everything up to now).
    const size_t n = queued(m);
    const uint64_t change = n == kFifoDepth ? m.head_end_ns : m.head_end_ns + (n - 1) * m.byte_ns;
    const uint64_t at = now + (change - now + period - 1) / period * period;
    if (at >= g_sim_clock.quiet_until_ns) return now;
    sim_cpu_spend_ns(at - now);
    look(m, at);
    *sr = status(m);
    return at;
}

// The usual poll of a stream, the busy-wait rule below written out for it:
// right after a TXDR write that filled the FIFO, the wait for room ends at
// the poll's first read after the head byte ended.
// Returns the status read, 0 when the poll is not that one.
inline uint32_t poll_for_room(SpiModel& m) {
    const uint64_t now = sim_clock_now_ns();
    const uint64_t gap = now - m.last_ns;
    if (!m.streaming || m.last != Access::Fill || gap != m.min_gap_ns || gap == 0 || !m.shifting ||
        queued(m) != kFifoDepth || now >= m.head_end_ns) {
        return 0;
    }
    const uint64_t wait = m.head_end_ns - now;
    if (wait != m.memo_wait_ns || gap != m.memo_gap_ns) {
        m.memo_wait_ns = wait;
        m.memo_gap_ns = gap;
        m.memo_step_ns = (wait + gap - 1) / gap * gap;
    }
    const uint64_t at = now + m.memo_step_ns;
    if (at - m.head_end_ns >= m.byte_ns || at >= g_sim_clock.quiet_until_ns) return 0;
    sim_cpu_spend_ns(at - now);
    m.end_ns[m.done++] = m.head_end_ns;
    m.head_end_ns += m.byte_ns;
    m.last = Access::Status;
    m.last_ns = at;
    m.last_status = m.flags | SPI_SR_TXP;
    return m.last_status;
}

// The usual TXDR write of a stream: the FIFO has room, its head is still on
// the wire and the store has room.
inline bool write_into_stream(SpiModel& m, uint32_t value) {
    const uint64_t now = sim_clock_now_ns();
    if (!m.streaming || !m.shifting || now >= m.head_end_ns || queued(m) >= kFifoDepth || m.written == m.line.size()) {
        return false;
    }
    note_access(m, Access::Fill, now);
    m.line[m.written++] = uint8_t(value);
    return true;
}

// A read of SR (see sim_spi.h for the busy-wait rule).
uint32_t read_status(SpiModel& m) {
    uint64_t now = sim_clock_now_ns();
    look(m, now);
    uint32_t sr = status(m);
    // Only the firmware's previous access to this SPI lies between: nothing
    // else took time (whatever ran meanwhile took none, so the loop's reads
    // still come at the same times).
    const uint64_t gap = now - m.last_ns;
    if (gap < m.min_gap_ns) m.min_gap_ns = gap;
    if (m.shifting && gap == m.min_gap_ns && gap != 0) {
        bool polling = false;
        if (m.last == Access::Status) {
            polling = sr == m.last_status;
            if (polling && !m.poll_seen) {
                m.poll_seen = true;
                update_streaming(m);
            }
        } else if (m.last == Access::Fill) {
            polling = m.poll_seen && (sr & SPI_SR_TXP) == 0; // the FIFO is full: waiting for room or the end
        }
        if (polling) now = skip_poll(m, now, gap, &sr);
    }
    note_access(m, Access::Status, now);
    m.last_status = sr;
    return sr;
}

[[gnu::noinline]] uint32_t read_register(SpiModel& m, uint32_t offset, volatile uint32_t* backing) {
    if (offset == kOffSR) return read_status(m);
    note_access(m, Access::Other, sim_clock_now_ns());
    switch (offset) {
    case kOffIFCR:
    case kOffTXDR:
    case kOffRXDR: return 0;
    default: return *backing;
    }
}

// The stream's accesses take the short ways, everything else the full one.
uint32_t spi_read(void* model, uint32_t offset, volatile uint32_t* backing) {
    SpiModel& m = *static_cast<SpiModel*>(model);
    if (offset == kOffSR) {
        if (const uint32_t sr = poll_for_room(m)) return sr;
    }
    return read_register(m, offset, backing);
}

void write_txdr(SpiModel& m, uint32_t value) {
    if (!running(m)) {
        sim_mcu_fault(m.name, "TXDR written while the peripheral is disabled or not started");
        return;
    }
    if (queued(m) >= kFifoDepth) {
        sim_mcu_fault(m.name, "TXDR written with the FIFO full");
        return;
    }
    if (m.written == m.line.size()) make_room(m);
    m.line[m.written++] = uint8_t(value);
    if (!m.shifting) start_shift(m);
}

void rows_replan();

[[gnu::noinline]] void write_register(SpiModel& m, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    const uint64_t now = sim_clock_now_ns();
    if (offset == kOffTXDR) {
        look(m, now);
        note_access(m, Access::Fill, now);
        write_txdr(m, value);
        return;
    }
    const bool row_bus = &m == &g_spi[SimSpi2] && (offset == kOffCR1 || offset == kOffCFG1);
    if (row_bus) rows_replan();
    look(m, now);
    note_access(m, Access::Other, now);
    switch (offset) {
    case kOffCR1:
        *backing = value;
        if (!(value & SPI_CR1_SPE)) {
            if (m.shifting || queued(m) != 0) {
                sim_mcu_fault(m.name, "disabled while %zu byte(s) still going out", queued(m));
            }
            m.shifting = false;
            m.written = m.done;
            *backing = value & ~SPI_CR1_CSTART;
        }
        start_shift(m);
        update_streaming(m);
        break;
    case kOffCFG1:
    case kOffCFG2:
        if ((reg(m, kOffCR1) & SPI_CR1_SPE) && *backing != value) {
            sim_mcu_fault(m.name, "configuration changed while enabled");
        }
        *backing = value;
        settings_changed(m);
        break;
    case kOffIFCR:
        if (value & SPI_IFCR_OVRC) m.flags &= ~SPI_SR_OVR;
        if (value & SPI_IFCR_EOTC) m.flags &= ~SPI_SR_EOT;
        break;
    case kOffSR: break;
    default: *backing = value; break;
    }
    if (row_bus) rows_replan();
}

void spi_write(void* model, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    SpiModel& m = *static_cast<SpiModel*>(model);
    if (offset == kOffTXDR && write_into_stream(m, value)) return;
    write_register(m, offset, value, backing);
}

constexpr SimRegOps spi_ops = {spi_read, spi_write};

void rows_notify() {
    if (g_rows.observer != nullptr) g_rows.observer(g_rows.observer_context);
}

// Pulls the bytes of the scan lines that passed since the last look.
void rows_catch_up() {
    if (!g_rows.view.active) return;
    const uint64_t total = sim_tim_updates_by(g_rows.timing, sim_clock_now_ns());
    if (total <= g_rows.processed) return;
    uint64_t due = total - g_rows.processed;
    g_rows.processed = total;
    SimGpdmaRequestState st;
    if (!sim_gpdma_request_state(SPI2_TX_GPDMA_REQUEST, &st) || st.block_size == 0) return;
    const uint64_t block = st.block_size;
    if (st.self_linked && due >= 2 * block) {
        const uint64_t skipped = (due - block) / block * block;
        due -= skipped;
        g_rows.view.lines += skipped;
    }
    g_rows.buffer.resize(size_t(due));
    const size_t first = size_t(block - st.block_left);
    const size_t n = sim_gpdma_pull(SPI2_TX_GPDMA_REQUEST, g_rows.buffer.data(), size_t(due));
    std::vector<uint8_t>& latched = g_rows.view.latched;
    bool changed = false;
    if (latched.size() != block) {
        latched.assign(size_t(block), 0);
        changed = true;
    }
    for (size_t i = 0; i < n; i++) {
        uint8_t& slot = latched[(first + i) % block];
        changed |= slot != g_rows.buffer[i];
        slot = g_rows.buffer[i];
    }
    g_rows.view.lines += n;
    if (changed) rows_notify();
}

bool rows_conditions(SimGpdmaRequestState* st) {
    SpiModel& m = g_spi[SimSpi2];
    if (!running(m) || !(reg(m, kOffCFG1) & SPI_CFG1_TXDMAEN)) return false;
    if (!sim_gpdma_request_state(SPI2_TX_GPDMA_REQUEST, st)) return false;
    if (!st->triggered || st->trigger != TIM5_TRGO_GPDMA_TRIGGER ||
        st->trigger_mode != (DMA_CTR2_TRIGM_BURST >> DMA_CTR2_TRIGM_Pos)) {
        sim_mcu_fault(
            "SPI2", "TX DMA channel %u without TIM5's update as its per-byte trigger: not modelled", st->channel);
        return false;
    }
    return sim_tim_timing(SimTim5).running && sim_tim_trigger_is_update(SimTim5);
}

void rows_event(void*);

// Brings the feed up to now, then works out whether it runs and, while the
// firmware waits for the channel's half or complete interrupt, schedules the
// line that raises it.
void rows_replan() {
    rows_catch_up();
    if (g_rows.event != 0) sim_event_cancel(g_rows.event);
    g_rows.event = 0;
    SimGpdmaRequestState st;
    const bool was = g_rows.view.active;
    const bool active = rows_conditions(&st);
    g_rows.view.active = active;
    if (active) {
        g_rows.timing = sim_tim_timing(SimTim5);
        g_rows.processed = sim_tim_updates_by(g_rows.timing, sim_clock_now_ns());
        uint64_t lines = UINT64_MAX;
        if (st.irq_enables & DMA_CCR_TCIE) lines = st.block_left;
        const size_t half = st.block_size / 2;
        if ((st.irq_enables & DMA_CCR_HTIE) && st.block_left > half)
            lines = std::min<uint64_t>(lines, st.block_left - half);
        if (lines != UINT64_MAX && lines > 0) {
            g_rows.event =
                sim_event_schedule_at(sim_tim_update_ns(g_rows.timing, g_rows.processed + lines), rows_event, nullptr);
        }
    }
    if (active != was) rows_notify();
}

void rows_event(void*) {
    g_rows.event = 0;
    rows_replan();
}

void rows_watcher(void*) { rows_replan(); }

} // namespace

void sim_spi_reset() {
    static SPI_TypeDef* const blocks[SimSpiCount] = {SPI1, SPI2};
    static const char* const names[SimSpiCount] = {"SPI1", "SPI2"};
    for (uint32_t i = 0; i < SimSpiCount; i++) {
        SpiModel& m = g_spi[i];
        // What completed before the reset still reached the device.
        if (m.block != nullptr) hand_over(m, UINT64_MAX);
        std::string sent = std::move(m.sent);
        std::vector<uint8_t> line = std::move(m.line);
        std::vector<uint64_t> end_ns = std::move(m.end_ns);
        const SimSpiDevice device = m.device;
        m = SpiModel{};
        m.name = names[i];
        m.block = blocks[i];
        m.device = device;
        m.sent = std::move(sent);
        m.line = std::move(line);
        m.end_ns = std::move(end_ns);
        m.line.resize(kLineBytes);
        m.end_ns.resize(kLineBytes);
        sim_reg_block_clear(blocks[i]);
        // Reset value of CFG1: 8-bit frames, FIFO threshold 1, CRC size 8.
        *blocks[i]->CFG1.raw() = 0x00070007u;
    }
    if (g_rows.event != 0) sim_event_cancel(g_rows.event);
    void (*const observer)(void*) = g_rows.observer;
    void* const observer_context = g_rows.observer_context;
    g_rows = RowFeed{};
    g_rows.observer = observer;
    g_rows.observer_context = observer_context;
}

void sim_spi_attach() {
    sim_spi_reset();
    sim_gpdma_set_watcher(SPI2_TX_GPDMA_REQUEST, rows_watcher, nullptr);
    sim_tim_set_watcher(SimTim5, rows_watcher, nullptr);
    sim_regs_attach(SPI1, sizeof(SPI_TypeDef), &spi_ops, &g_spi[SimSpi1]);
    sim_regs_attach(SPI2, sizeof(SPI_TypeDef), &spi_ops, &g_spi[SimSpi2]);
}

void sim_spi_settle(SimSpiBus bus, uint64_t until_ns) {
    settle_and_hand_over(g_spi[bus], std::min(until_ns, sim_clock_now_ns()));
}

void sim_spi_set_device(SimSpiBus bus, const SimSpiDevice* device) {
    settle_and_hand_over(g_spi[bus], sim_clock_now_ns());
    g_spi[bus].device = device != nullptr ? *device : SimSpiDevice{nullptr, nullptr};
    update_streaming(g_spi[bus]);
}

std::string sim_spi_take_sent(SimSpiBus bus) {
    settle_and_hand_over(g_spi[bus], sim_clock_now_ns());
    std::string out;
    out.swap(g_spi[bus].sent);
    return out;
}

void sim_spi_keep_sent(bool keep) {
    g_keep_sent = keep;
    if (!keep) {
        for (SpiModel& m : g_spi) std::string().swap(m.sent);
    }
}

void sim_spi_set_kernel_clock_hz(uint32_t hz) {
    for (SpiModel& m : g_spi) settle(m, sim_clock_now_ns());
    g_kernel_clock_hz = hz;
    for (SpiModel& m : g_spi) {
        if (m.block != nullptr) settings_changed(m);
    }
}

const SimSpiRowFeed& sim_spi2_row_feed() {
    rows_catch_up();
    return g_rows.view;
}

void sim_spi2_set_row_observer(void (*observer)(void* context), void* context) {
    g_rows.observer = observer;
    g_rows.observer_context = context;
}

namespace {
// Linking this model in sets it up at every boot.
[[maybe_unused]] const bool registered = (sim_buses_register_boot_hook(), true);
} // namespace
