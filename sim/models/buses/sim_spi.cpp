// SPI model. See sim_spi.h for the method.

#include "sim/models/buses/sim_spi.h"

#include <algorithm>

#include "opal_hal/regs/gpdma.h"
#include "opal_hal/regs/spi.h"
#include "opal_hal/regs/tim.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_fifo.h"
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
constexpr uint32_t kOffCR1 = 0x00, kOffCFG1 = 0x08, kOffCFG2 = 0x0C, kOffSR = 0x14, kOffIFCR = 0x18,
                   kOffTXDR = 0x20, kOffRXDR = 0x30;

struct SpiModel {
    const char* name = "";
    SPI_TypeDef* block = nullptr;
    SimFifo<uint8_t, kFifoDepth> tx_fifo; // the head byte stays until it has gone out
    bool shifting = false;
    uint64_t head_end_ns = 0;   // when the head byte's last bit ends
    uint64_t byte_ns = 0;       // one byte at the present settings
    uint32_t flags = 0; // OVR, EOT as set
    SimSpiDevice device{nullptr, nullptr};
    std::string sent;
};

uint32_t g_kernel_clock_hz = 160000000u;
SpiModel g_spi[SimSpiCount];

// SPI2's row feed (see sim_spi.h).
struct RowFeed {
    SimSpiRowFeed view;
    SimTimTiming timing;     // TIM5's, when the feed was last planned
    uint64_t processed = 0;  // TIM5 updates accounted for
    uint64_t event = 0;
    void (*observer)(void*) = nullptr;
    void* observer_context = nullptr;
    std::vector<uint8_t> buffer;
};
RowFeed g_rows;

uint32_t reg(SpiModel& m, uint32_t offset) {
    return *reinterpret_cast<OpalReg32*>(reinterpret_cast<uint8_t*>(m.block) + offset)->raw();
}

bool running(SpiModel& m) { return (reg(m, kOffCR1) & (SPI_CR1_SPE | SPI_CR1_CSTART)) == (SPI_CR1_SPE | SPI_CR1_CSTART); }

uint64_t byte_ns(SpiModel& m) {
    const uint32_t mbr = (reg(m, kOffCFG1) & SPI_CFG1_MBR_Msk) >> SPI_CFG1_MBR_Pos;
    const uint64_t sck = g_kernel_clock_hz >> (mbr + 1);
    return (8ull * 1000000000ull + sck - 1) / sck;
}

// Bytes leave the FIFO back to back, one byte time each, from the moment the
// head started; nothing is scheduled for them. Every look at the model (a
// register access, a device or test asking) first hands the device the
// bytes whose last bit ended by then, each with its own end time, so what
// the firmware and the device see is the same as with a byte at a time.
void settle_bytes(SpiModel& m, uint64_t until_ns) {
    for (;;) {
        const uint8_t byte = m.tx_fifo.front();
        m.tx_fifo.pop_front();
        m.sent.push_back(char(byte));
        if (m.device.on_byte != nullptr) (void)m.device.on_byte(m.device.context, byte, m.head_end_ns);
        // The next byte starts only while the peripheral runs (CR1 changes
        // only after a settle, so it is the CR1 of the whole stretch).
        if (m.tx_fifo.empty() || !running(m)) {
            m.shifting = false;
            return;
        }
        m.head_end_ns += m.byte_ns;
        if (m.head_end_ns > until_ns) return;
    }
}

inline void settle(SpiModel& m, uint64_t until_ns) {
    if (m.shifting && m.head_end_ns <= until_ns) settle_bytes(m, until_ns);
}

void settle_now(SpiModel& m) { settle(m, sim_clock_now_ns()); }

// The byte on the wire keeps its end; the ones after it take the new time.
void settings_changed(SpiModel& m) { m.byte_ns = byte_ns(m); }

void start_shift(SpiModel& m) {
    if (m.shifting || m.tx_fifo.empty() || !running(m)) return;
    m.shifting = true;
    m.byte_ns = byte_ns(m);
    m.head_end_ns = sim_clock_now_ns() + m.byte_ns;
}

uint32_t spi_read(void* model, uint32_t offset, volatile uint32_t* backing) {
    SpiModel& m = *static_cast<SpiModel*>(model);
    switch (offset) {
    case kOffSR: {
        settle_now(m);
        uint32_t sr = m.flags;
        if (m.tx_fifo.size() < kFifoDepth) sr |= SPI_SR_TXP;
        if (m.tx_fifo.empty() && !m.shifting) sr |= SPI_SR_TXC;
        return sr;
    }
    case kOffIFCR:
    case kOffTXDR: return 0;
    case kOffRXDR: return 0;
    default: return *backing;
    }
}

void rows_replan();

void spi_write(void* model, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    SpiModel& m = *static_cast<SpiModel*>(model);
    const bool row_bus = &m == &g_spi[SimSpi2] && (offset == kOffCR1 || offset == kOffCFG1);
    if (row_bus) rows_replan();
    settle_now(m);
    switch (offset) {
    case kOffCR1:
        *backing = value;
        if (!(value & SPI_CR1_SPE)) {
            if (m.shifting || !m.tx_fifo.empty()) {
                sim_mcu_fault(m.name, "disabled while %zu byte(s) still going out", m.tx_fifo.size());
            }
            m.shifting = false;
            m.tx_fifo.clear();
            *backing = value & ~SPI_CR1_CSTART;
        }
        start_shift(m);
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
    case kOffTXDR:
        if (!running(m)) {
            sim_mcu_fault(m.name, "TXDR written while the peripheral is disabled or not started");
            break;
        }
        if (m.tx_fifo.size() >= kFifoDepth) {
            sim_mcu_fault(m.name, "TXDR written with the FIFO full");
            break;
        }
        m.tx_fifo.push_back(uint8_t(value));
        start_shift(m);
        break;
    case kOffSR: break;
    default: *backing = value; break;
    }
    if (row_bus) rows_replan();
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
        sim_mcu_fault("SPI2", "TX DMA channel %u without TIM5's update as its per-byte trigger: not modelled",
            st->channel);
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
        if ((st.irq_enables & DMA_CCR_HTIE) && st.block_left > half) lines = std::min<uint64_t>(lines, st.block_left - half);
        if (lines != UINT64_MAX && lines > 0) {
            g_rows.event = sim_event_schedule_at(sim_tim_update_ns(g_rows.timing, g_rows.processed + lines), rows_event,
                nullptr);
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
        const SimSpiDevice device = g_spi[i].device;
        g_spi[i] = SpiModel{};
        g_spi[i].name = names[i];
        g_spi[i].block = blocks[i];
        g_spi[i].device = device;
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

void sim_spi_settle(SimSpiBus bus, uint64_t until_ns) { settle(g_spi[bus], std::min(until_ns, sim_clock_now_ns())); }

void sim_spi_set_device(SimSpiBus bus, const SimSpiDevice* device) {
    settle_now(g_spi[bus]);
    g_spi[bus].device = device != nullptr ? *device : SimSpiDevice{nullptr, nullptr};
}

std::string sim_spi_take_sent(SimSpiBus bus) {
    settle_now(g_spi[bus]);
    std::string out;
    out.swap(g_spi[bus].sent);
    return out;
}

void sim_spi_set_kernel_clock_hz(uint32_t hz) {
    for (SpiModel& m : g_spi) settle_now(m);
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
