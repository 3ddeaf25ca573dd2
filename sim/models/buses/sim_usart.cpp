// Serial port model. See sim_usart.h for the method.

#include "sim/models/buses/sim_usart.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "opal_hal/regs/stm32u5_irqn.h"
#include "opal_hal/regs/usart.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_fifo.h"
#include "sim/core/sim_regs.h"
#include "sim/models/buses/sim_buses.h"
#include "sim/models/mcu/sim_mcu.h"
#include "sim/models/mcu/sim_rcc.h"

OPAL_REG_BLOCK_DEFINE(USART_TypeDef, USART1);
OPAL_REG_BLOCK_DEFINE(USART_TypeDef, USART2);
OPAL_REG_BLOCK_DEFINE(USART_TypeDef, USART3);
OPAL_REG_BLOCK_DEFINE(USART_TypeDef, UART4);
OPAL_REG_BLOCK_DEFINE(USART_TypeDef, UART5);
OPAL_REG_BLOCK_DEFINE(USART_TypeDef, USART6);
OPAL_REG_BLOCK_DEFINE(USART_TypeDef, LPUART1);

namespace {

constexpr size_t kFifoDepth = 8;
constexpr uint32_t kPrescalers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
// Rates further apart than this garble the frame.
constexpr double kRateTolerance = 0.03;
// A stalled output is given up after this long (a terminal nobody reads).
// Long enough that a terminal program on a loaded machine, descheduled for
// a few seconds, still gets every byte.
constexpr int kOutputStallMs = 10000;
// Bytes a quiet peer has not been given reach it at the latest this long
// after their stop bit, and at the latest when this many are waiting.
constexpr uint64_t kPeerLatenessNs = 1000000;
constexpr size_t kPeerBatchMax = 4096;
constexpr uint64_t kNever = UINT64_MAX;

constexpr uint32_t kOffCR1 = 0x00, kOffCR2 = 0x04, kOffCR3 = 0x08, kOffBRR = 0x0C, kOffRQR = 0x18, kOffISR = 0x1C,
                   kOffICR = 0x20, kOffRDR = 0x24, kOffTDR = 0x28, kOffPRESC = 0x2C;

// CR1 bits the device takes only while the port is disabled.
constexpr uint32_t kCr1Locked = USART_CR1_M_Msk | USART_CR1_PCE | USART_CR1_PS | USART_CR1_OVER8 | USART_CR1_FIFOEN;

// Bytes gone out that a peer has not had yet, in order. Its growth is out
// of line: a byte that leaves is a store and a count.
class SentRun {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const SimUsartSentByte& front() const { return data_[0]; }
    const SimUsartSentByte* data() const { return data_.get(); }
    const SimUsartSentByte* begin() const { return data_.get(); }
    const SimUsartSentByte* end() const { return data_.get() + size_; }
    void clear() { size_ = 0; }
    void push_back(const SimUsartSentByte& b) {
        if (size_ == capacity_) [[unlikely]]
            grow();
        data_[size_++] = b;
    }
    void swap(SentRun& other) {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    [[gnu::noinline]] void grow() {
        const size_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
        std::unique_ptr<SimUsartSentByte[]> data(new SimUsartSentByte[capacity]);
        std::copy(data_.get(), data_.get() + size_, data.get());
        data_ = std::move(data);
        capacity_ = capacity;
    }

    std::unique_ptr<SimUsartSentByte[]> data_;
    size_t size_ = 0, capacity_ = 0;
};

struct RxEntry {
    uint16_t data;
    uint32_t errors; // ISR error flags that come with the byte
};

// The port's rate and frame time follow from PRESC, BRR, CR1, CR2 and the
// kernel clock; they are needed for every byte, so they are kept with the
// register values they came from.
struct RateCache {
    uint32_t presc = ~0u, brr = 0, cr1 = 0, cr2 = 0;
    uint64_t clock = 0;
    uint32_t baud = 0;
    uint64_t frame_ns = 0; // one frame of the port's settings (0 without a rate)
};

// A peer's byte on its way: it arrives when its stop bit ends.
struct Arrival {
    uint8_t byte;
    uint32_t baud;
    uint32_t flags;
    uint64_t end_ns; // its stop bit ends, and it reaches the receiver
};

// Transmitter invariants: while `shifting`, the FIFO's head is on the wire
// and ends at `shift_end_ns`; the bytes behind it follow back to back unless
// the transmitter is held. Every byte that ended before the clock's `now`
// is taken out of the FIFO by `settle` before anything looks at the state,
// so nothing needs an event per byte. `tx_event` is scheduled only for what
// must happen at a byte's end: an interrupt that may change, an output, a
// peer that must see that byte then (`next_event_ns`).
struct UsartModel {
    uint32_t index = 0;
    const char* name = "";
    int irqn = 0;
    SimFifo<uint8_t, kFifoDepth> tx_fifo;
    bool shifting = false;     // a byte is on the wire
    uint64_t shift_end_ns = 0; // when the byte on the wire has gone out
    uint64_t tx_frame_ns = 0;  // the frame and rate of the bytes going out (the settings
    uint32_t tx_baud = 0;      // are locked while enabled)
    uint64_t tx_event = 0;     // the scheduled event, 0 when none
    uint64_t tx_event_ns = kNever;
    bool irq_follows_tx = false; // the interrupt level may change as bytes leave
    SentRun to_peer;             // bytes gone out that the peer has not had
    SentRun handing;             // the batch being handed over
    bool handing_busy = false;
    size_t peer_quiet = 0;             // how many of the next bytes the peer takes late
    size_t peer_batch = 1;             // to_peer's size that makes a hand-over: min(peer_quiet + 1, kPeerBatchMax)
    uint64_t handed = 0;               // counts hand-overs to the peer
    uint32_t cr1_isr = 0;              // the status bits CR1 alone decides (TEACK, REACK) and
    uint32_t fifo_depth = 1;           // both FIFOs' depth: renewed by cr1_written at every CR1 write
    const uint32_t* tx_bits = nullptr; // the status tables of that depth (cr1_written)
    const uint32_t* rx_bits = nullptr;
    uint32_t last_isr = ~0u;     // the status read last in a run of status reads, else all ones
    uint64_t run_exceptions = 0; // exceptions taken by the CPU when it was read
    SimFifo<RxEntry, kFifoDepth> rx_fifo;
    RateCache rate;
    uint64_t kernel_hz = 0;    // the kernel clock, read from RCC at each CR1, BRR or PRESC write
    uint32_t flags = 0;        // PE, FE, NE, ORE, ABRE, ABRF as the port set them
    uint64_t line_free_ns = 0; // the peer's line: when its last queued byte ends
    std::deque<Arrival> line;  // the peer's bytes still on the line, in time order
    bool hold = false;
    SimUsartPeer peer{nullptr, nullptr};
    std::string sent;
    uint32_t overruns = 0;
    int output_fd = -1;
    SimUsartTap tap = nullptr;
    void* tap_context = nullptr;
    USART_TypeDef* block = nullptr;
};

UsartModel g_ports[SimUsartCount];
bool g_keep_sent = true; // the record of sent bytes (sim_usart_take_sent)

USART_TypeDef* block_of(uint32_t index) {
    static USART_TypeDef* const blocks[SimUsartCount] = {USART1, USART2, USART3, UART4, UART5, USART6};
    return blocks[index];
}

uint32_t reg(UsartModel& m, uint32_t offset) {
    return *reinterpret_cast<OpalReg32*>(reinterpret_cast<uint8_t*>(m.block) + offset)->raw();
}

bool enabled(UsartModel& m) { return reg(m, kOffCR1) & USART_CR1_UE; }
bool tx_on(const UsartModel& m) { return m.cr1_isr & USART_ISR_TEACK; }
bool rx_on(const UsartModel& m) { return m.cr1_isr & USART_ISR_REACK; }
size_t fifo_depth(const UsartModel& m) { return m.fifo_depth; }

// Frame length in half bit times: start, data, parity, stop.
uint32_t frame_half_bits(UsartModel& m) {
    const uint32_t cr1 = reg(m, kOffCR1);
    const uint32_t m_bits = cr1 & USART_CR1_M_Msk;
    const uint32_t data = m_bits == USART_CR1_M_9BIT ? 9 : m_bits == USART_CR1_M_7BIT ? 7 : 8;
    const uint32_t parity = (cr1 & USART_CR1_PCE) ? 1 : 0;
    static constexpr uint32_t stop_half[4] = {2, 1, 4, 3}; // codes 00 1, 01 0.5, 10 2, 11 1.5
    return 2 * (1 + data + parity) + stop_half[(reg(m, kOffCR2) & USART_CR2_STOP_Msk) >> USART_CR2_STOP_Pos];
}

// A frame of `half_bits` at a peer's rate (the peer is given a rate, not a
// clock).
uint64_t frame_ns(uint32_t half_bits, uint32_t baud) {
    return (uint64_t(half_bits) * 1000000000ull + baud) / (2ull * baud);
}

// USARTDIV as BRR codes it: BRR itself when oversampling by 16; by 8,
// BRR[15:4] = USARTDIV[15:4] and BRR[2:0] = USARTDIV[3:0] >> 1 (BRR[3] and
// USARTDIV[0] do not exist).
uint32_t usartdiv(uint32_t brr, bool over8) {
    brr &= 0xFFFFu;
    return over8 ? (brr & ~0xFu) | ((brr & 0x7u) << 1) : brr;
}

// The peripheral counts USARTDIV cycles of its prescaled kernel clock per
// sample group: one bit lasts USARTDIV x PRESC kernel clock cycles when
// oversampling by 16, half of that by 8. Work in half bits so that 1.5 and
// 0.5 stop bits stay exact. `baud` is the rate this timing amounts to, for
// the peers (they compare rates, not cycles); 0 without a valid setting
// (a reserved prescaler, USARTDIV under 16, no kernel clock).
void compute_rate(UsartModel& m, RateCache& r) {
    r.baud = 0;
    r.frame_ns = 0;
    const uint32_t code = reg(m, kOffPRESC) & USART_PRESC_Msk;
    const bool over8 = reg(m, kOffCR1) & USART_CR1_OVER8;
    const uint32_t div = usartdiv(reg(m, kOffBRR), over8);
    if (code >= 12 || div < 16 || m.kernel_hz == 0) return;
    const uint64_t cycles_per_bit_x2 = uint64_t(div) * kPrescalers[code] * (over8 ? 1 : 2); // doubled
    r.baud = uint32_t(2 * m.kernel_hz / cycles_per_bit_x2);
    // A frame: half_bits x (cycles_per_bit_x2 / 2) / 2 cycles, in ns, to the nearest.
    const uint64_t num = uint64_t(frame_half_bits(m)) * cycles_per_bit_x2 * 1000000000ull;
    const uint64_t den = 4 * m.kernel_hz;
    r.frame_ns = (num + den / 2) / den;
}

const RateCache& port_rate(UsartModel& m) {
    RateCache& r = m.rate;
    const uint32_t presc = reg(m, kOffPRESC), brr = reg(m, kOffBRR), cr1 = reg(m, kOffCR1), cr2 = reg(m, kOffCR2);
    if (presc != r.presc || brr != r.brr || cr1 != r.cr1 || cr2 != r.cr2 || m.kernel_hz != r.clock) {
        r.presc = presc;
        r.brr = brr;
        r.cr1 = cr1;
        r.cr2 = cr2;
        r.clock = m.kernel_hz;
        compute_rate(m, r);
    }
    return r;
}

uint32_t port_baud(UsartModel& m) { return port_rate(m).baud; }

// The status bits of the FIFOs and the transmitter for each fill level:
// transmit [entries x 2 + shifting], receive [entries].
struct StatusTables {
    uint32_t tx[(kFifoDepth + 1) * 2];
    uint32_t rx[kFifoDepth + 1];
};

constexpr StatusTables status_tables(size_t depth) {
    StatusTables t{};
    for (size_t n = 0; n <= kFifoDepth; n++) {
        for (size_t shifting = 0; shifting < 2; shifting++) {
            uint32_t bits = 0;
            if (n < depth) bits |= USART_ISR_TXFNF;
            if (n == 0) bits |= USART_ISR_TXFE;
            if (n == 0 && !shifting) bits |= USART_ISR_TC;
            if (shifting) bits |= USART_ISR_BUSY;
            t.tx[n * 2 + shifting] = bits;
        }
        t.rx[n] = (n != 0 ? USART_ISR_RXFNE : 0u) | (n >= depth ? USART_ISR_RXFF : 0u);
    }
    return t;
}

constexpr StatusTables kStatusSingle = status_tables(1);
constexpr StatusTables kStatusFifo = status_tables(kFifoDepth);

// What CR1 decides of the status, kept from every CR1 write.
void cr1_written(UsartModel& m) {
    const uint32_t cr1 = reg(m, kOffCR1);
    const bool on = cr1 & USART_CR1_UE;
    m.cr1_isr =
        (on && (cr1 & USART_CR1_TE) ? USART_ISR_TEACK : 0u) | (on && (cr1 & USART_CR1_RE) ? USART_ISR_REACK : 0u);
    m.fifo_depth = (cr1 & USART_CR1_FIFOEN) ? kFifoDepth : 1;
    const StatusTables& tables = (cr1 & USART_CR1_FIFOEN) ? kStatusFifo : kStatusSingle;
    m.tx_bits = tables.tx;
    m.rx_bits = tables.rx;
}

// Read on every status poll: the FIFO and transmitter bits come from
// tables made for the port's FIFO depth (renewed at every CR1 write).
inline uint32_t status(const UsartModel& m) {
    return m.flags | m.cr1_isr | m.tx_bits[m.tx_fifo.size() * 2 + (m.shifting ? 1 : 0)] | m.rx_bits[m.rx_fifo.size()];
}

// Out of line: most ports have no output, and the port's per-byte path
// stays small without the write loop.
[[gnu::noinline]] void write_output_to_fd(UsartModel& m, uint8_t byte) {
    while (true) {
        const ssize_t n = write(m.output_fd, &byte, 1);
        if (n == 1) return;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{m.output_fd, POLLOUT, 0};
            if (poll(&p, 1, kOutputStallMs) > 0 && (p.revents & POLLOUT)) continue;
        }
        fprintf(stderr, "bramble: %s output stalled or closed; its output stops here\n", m.name);
        m.output_fd = -1;
        return;
    }
}

inline void write_output(UsartModel& m, uint8_t byte) {
    if (m.tap) m.tap(byte, m.tap_context);
    if (m.output_fd >= 0) write_output_to_fd(m, byte);
}

bool has_peer(const UsartModel& m) { return m.peer.on_byte != nullptr || m.peer.on_bytes != nullptr; }

void set_peer_quiet(UsartModel& m, size_t quiet) {
    m.peer_quiet = quiet;
    m.peer_batch = quiet < kPeerBatchMax ? quiet + 1 : kPeerBatchMax;
}

// Gives the peer every byte it has not had, then asks how many of the next
// ones may wait (asked again even with nothing to give: the peer may have
// changed for reasons of its own). A peer that looks at the port from
// inside its callback finds the rest still waiting.
[[gnu::noinline]] void hand_to_peer(UsartModel& m) {
    if (m.handing_busy || !has_peer(m)) return;
    if (!m.to_peer.empty()) {
        m.handing_busy = true;
        m.to_peer.swap(m.handing);
        if (m.peer.on_bytes != nullptr) {
            m.peer.on_bytes(m.peer.context, m.handing.data(), m.handing.size());
        } else {
            for (const SimUsartSentByte& b : m.handing) m.peer.on_byte(m.peer.context, b.byte, b.end_ns, b.baud);
        }
        m.handing.clear();
        m.handing_busy = false;
    }
    set_peer_quiet(m, m.peer.quiet_bytes != nullptr ? m.peer.quiet_bytes(m.peer.context) : 0);
    m.handed++;
}

// The test side's record, out of line (programs turn it off).
[[gnu::noinline]] void record_sent(UsartModel& m, uint8_t byte) { m.sent.push_back(char(byte)); }

// A byte has left the port at `end_ns`.
inline void byte_gone(UsartModel& m, uint8_t byte, uint64_t end_ns, uint32_t baud) {
    if (g_keep_sent) record_sent(m, byte);
    write_output(m, byte);
    if (!has_peer(m)) return;
    m.to_peer.push_back(SimUsartSentByte{end_ns, baud, byte});
    if (m.to_peer.size() >= m.peer_batch) hand_to_peer(m);
}

// Whether the FIFO entry `k` places behind the one on the wire is the first
// byte the peer may not be given late.
bool is_peer_due_byte(const UsartModel& m, size_t k) {
    return has_peer(m) && m.peer_quiet >= m.to_peer.size() && m.peer_quiet - m.to_peer.size() == k;
}

// When the next thing falls due that cannot wait for someone to look.
uint64_t next_event_ns(UsartModel& m) {
    if (!m.shifting && m.to_peer.empty()) return kNever;
    uint64_t at = kNever;
    if (m.shifting && (m.output_fd >= 0 || m.tap || m.irq_follows_tx)) at = m.shift_end_ns;
    if (!has_peer(m)) return at;
    // The oldest byte the peer has not had reaches it within its lateness.
    const uint64_t oldest = m.to_peer.empty() ? m.shift_end_ns : m.to_peer.front().end_ns;
    at = std::min(at, oldest + kPeerLatenessNs);
    // The first byte that may not wait reaches it as it ends: it is the
    // FIFO entry `k` places behind the one on the wire.
    if (m.shifting && m.peer_quiet >= m.to_peer.size()) {
        const size_t k = m.peer_quiet - m.to_peer.size();
        if (k == 0) {
            at = std::min(at, m.shift_end_ns);
        } else if (k < m.tx_fifo.size() && !m.hold && tx_on(m)) {
            at = std::min(at, m.shift_end_ns + k * m.tx_frame_ns);
        }
    }
    return at;
}

void tx_event_due(void* context);

void reschedule(UsartModel& m) {
    const uint64_t at = next_event_ns(m);
    if (at == m.tx_event_ns) return;
    if (m.tx_event != 0) sim_event_cancel(m.tx_event);
    m.tx_event = 0;
    m.tx_event_ns = at;
    if (at != kNever) m.tx_event = sim_event_schedule_at(std::max(at, sim_clock_now_ns()), tx_event_due, &m);
}

// Takes out of the FIFO every byte whose stop bit has ended by now, in the
// order and at the times they left, as an event at each byte's end would
// have. The registers cannot have changed meanwhile: every access settles
// first. The scheduled event stays right as bytes leave (the times it is
// for do not move) unless the peer was handed bytes and now lets a
// different number wait.
inline void settle_bytes(UsartModel& m, uint64_t now) {
    const uint64_t frame = m.tx_frame_ns;
    const uint32_t baud = m.tx_baud;
    const bool goes_on = !m.hold && tx_on(m);
    const uint64_t handed = m.handed;
    do {
        const uint64_t end = m.shift_end_ns;
        const uint8_t byte = m.tx_fifo.front();
        m.tx_fifo.pop_front();
        if (goes_on && !m.tx_fifo.empty()) {
            m.shift_end_ns = end + frame;
        } else {
            m.shifting = false;
        }
        byte_gone(m, byte, end, baud);
    } while (m.shifting && m.shift_end_ns <= now);
    if (m.handed != handed) [[unlikely]]
        reschedule(m);
}

// Out of line for the accesses that rarely find a byte gone.
[[gnu::noinline]] void settle_bytes_out_of_line(UsartModel& m, uint64_t now) { settle_bytes(m, now); }

inline void settle(UsartModel& m) {
    if (m.shifting) {
        const uint64_t now = sim_clock_now_ns();
        if (m.shift_end_ns <= now) settle_bytes_out_of_line(m, now);
    }
}

// Reads of the status register. A firmware busy-wait on the transmitter (a
// free FIFO slot, transmission complete) reads the status again and again,
// touching nothing else of the port, while a byte is on the wire. The
// second read in a row that finds the same status spends the rest of that
// byte's time (or the time until a received byte arrives, if that is
// sooner) at once, as the loop would have spent it polling: until then
// nothing can change (events, interrupts and other threads that fall due
// meanwhile still come at their own times, within the spending). A read of
// another register, a write, or an exception taken between two reads (an
// interrupt handler or another thread reading the port) ends the run: the
// firmware is doing more than waiting.
constexpr uint32_t kNoStatus = ~0u; // ISR never reads as all ones

void end_status_run(UsartModel& m) { m.last_isr = kNoStatus; }

// The usual departure at the end of a busy-wait: one byte leaves (the next
// one, if any, is still on the wire), nothing records, prints or taps it, and the
// peer takes it later in a run without a hand-over now. settle_bytes does
// the same in that case; false (nothing done) in any other.
inline bool depart_one_quietly(UsartModel& m, uint64_t now) {
    if (g_keep_sent || m.output_fd >= 0 || m.tap != nullptr || m.peer.on_bytes == nullptr ||
        m.to_peer.size() + 1 >= m.peer_batch)
        return false;
    const uint64_t end = m.shift_end_ns;
    const bool more = m.tx_fifo.size() > 1 && !m.hold && tx_on(m);
    if (more && end + m.tx_frame_ns <= now) return false;
    const uint8_t byte = m.tx_fifo.front();
    m.tx_fifo.pop_front();
    if (more) {
        m.shift_end_ns = end + m.tx_frame_ns;
    } else {
        m.shifting = false;
    }
    m.to_peer.push_back(SimUsartSentByte{end, m.tx_baud, byte});
    return true;
}

// The second read of a run: the rest of the byte's time at once.
[[gnu::noinline]] uint32_t polled_status_wait(UsartModel& m) {
    // The status changes next when the byte on the wire ends or a
    // received byte arrives, whichever comes first.
    const uint64_t now = sim_clock_now_ns();
    uint64_t until = m.shift_end_ns;
    if (!m.line.empty() && m.line.front().end_ns < until) until = m.line.front().end_ns;
    if (until > now) sim_cpu_spend_ns(until - now);
    // Usually the byte has ended now: it leaves here, in line.
    if (m.shifting) {
        const uint64_t then = sim_clock_now_ns();
        if (m.shift_end_ns <= then && !depart_one_quietly(m, then)) settle_bytes_out_of_line(m, then);
    }
    const uint32_t isr = status(m);
    m.last_isr = isr;
    m.run_exceptions = sim_cpu_exceptions_taken();
    return isr;
}

// Every call out of the first read of a run is a tail call, so the read
// needs no stack frame.
inline uint32_t polled_status(UsartModel& m) {
    const uint32_t isr = status(m);
    const uint64_t exceptions = sim_cpu_exceptions_taken();
    if (isr == m.last_isr && exceptions == m.run_exceptions && m.shifting) return polled_status_wait(m);
    m.last_isr = isr;
    m.run_exceptions = exceptions;
    return isr;
}

void update_irq(UsartModel& m) {
    const uint32_t isr = status(m);
    const uint32_t cr1 = reg(m, kOffCR1), cr3 = reg(m, kOffCR3);
    const bool level =
        (cr1 & USART_CR1_UE) &&
        (((cr1 & USART_CR1_RXFNEIE) && (isr & USART_ISR_RXFNE)) ||
            ((cr1 & USART_CR1_TXFNFIE) && (isr & USART_ISR_TXFNF)) ||
            ((cr1 & USART_CR1_TCIE) && (isr & USART_ISR_TC)) || ((cr1 & USART_CR1_PEIE) && (isr & USART_ISR_PE)) ||
            ((cr3 & USART_CR3_EIE) && (isr & (USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE))));
    if (level)
        sim_irq_set_pending(m.irqn);
    else
        sim_irq_clear_pending(m.irqn);
    // A level that stays high is raised again as each byte leaves (the
    // handler taking it clears the pending bit); the transmit sources
    // change with the bytes.
    m.irq_follows_tx = level || ((cr1 & USART_CR1_UE) && (cr1 & (USART_CR1_TXFNFIE | USART_CR1_TCIE)));
    reschedule(m);
}

void tx_event_due(void* context) {
    UsartModel& m = *static_cast<UsartModel*>(context);
    m.tx_event = 0;
    m.tx_event_ns = kNever;
    settle(m);
    if (!m.to_peer.empty() && m.to_peer.front().end_ns + kPeerLatenessNs <= sim_clock_now_ns()) hand_to_peer(m);
    update_irq(m);
}

// The byte at the FIFO's head stays there (it counts as taken only when it
// has left), so the FIFO frees its place at the end of the frame.
void start_shift(UsartModel& m) {
    if (m.shifting || m.hold || m.tx_fifo.empty() || !tx_on(m)) return;
    const RateCache& rate = port_rate(m);
    if (rate.baud == 0) {
        sim_mcu_fault(m.name, "transmission without a baud-rate divider");
        return;
    }
    m.shifting = true;
    m.tx_frame_ns = rate.frame_ns;
    m.tx_baud = rate.baud;
    m.shift_end_ns = sim_clock_now_ns() + rate.frame_ns;
}

bool rates_match(uint32_t a, uint32_t b) {
    if (a == 0 || b == 0) return false;
    const double diff = a > b ? double(a - b) : double(b - a);
    return diff / double(b) <= kRateTolerance;
}

// Automatic baud-rate detection on the frame just received: true when the
// frame was taken for the measurement.
void auto_baud(UsartModel& m, uint8_t byte, uint32_t baud) {
    const uint32_t cr2 = reg(m, kOffCR2);
    if (!(cr2 & USART_CR2_ABREN) || (m.flags & USART_ISR_ABRF)) return;
    const uint32_t mode = (cr2 & USART_CR2_ABRMODE_Msk) >> USART_CR2_ABRMODE_Pos;
    // What each mode needs of the first frame: start bit (bit 0 high ends
    // it), a 10xx pattern, 0x7F, 0x55.
    const bool fits = mode == 0   ? (byte & 1u) != 0
                      : mode == 1 ? (byte & 3u) == 1u
                      : mode == 2 ? byte == 0x7F
                                  : byte == 0x55;
    if (!fits) {
        m.flags |= USART_ISR_ABRE | USART_ISR_ABRF;
        return;
    }
    // The start bit's length in prescaled kernel clock cycles becomes USARTDIV.
    const uint32_t code = reg(m, kOffPRESC) & USART_PRESC_Msk;
    const uint64_t k = m.kernel_hz / kPrescalers[code < 12 ? code : 11];
    uint32_t brr = 0;
    if ((reg(m, kOffCR1) & USART_CR1_OVER8) == 0) {
        brr = uint32_t((k + baud / 2) / baud);
    } else {
        const uint32_t u = uint32_t((2 * k + baud / 2) / baud);
        brr = (u & ~0xFu) | ((u & 0xFu) >> 1);
    }
    if (brr < 16 || brr > 0xFFFF) {
        m.flags |= USART_ISR_ABRE | USART_ISR_ABRF;
        return;
    }
    *m.block->BRR.raw() = brr;
    m.flags |= USART_ISR_ABRF;
}

void arrive(void* context) {
    UsartModel& m = *static_cast<UsartModel*>(context);
    settle(m);
    const Arrival arrival = m.line.front();
    m.line.pop_front();
    const Arrival* a = &arrival;
    if (rx_on(m)) {
        auto_baud(m, a->byte, a->baud);
        RxEntry entry{a->byte, 0};
        if (!rates_match(a->baud, port_baud(m))) {
            // The receiver samples the bits at its own rate: a shifted byte
            // and a stop bit in the wrong place.
            entry.data = uint8_t((a->byte << 1) ^ 0xA5);
            entry.errors |= USART_ISR_FE;
        }
        if (a->flags & SimUsartLineNoise) entry.errors |= USART_ISR_NE;
        if (a->flags & SimUsartLineParity) entry.errors |= USART_ISR_PE;
        if (m.rx_fifo.size() >= fifo_depth(m)) {
            m.flags |= USART_ISR_ORE;
            m.overruns++;
        } else {
            m.rx_fifo.push_back(entry);
            // The flags of the byte show when it reaches the FIFO.
            m.flags |= entry.errors;
        }
        update_irq(m);
    }
}

[[gnu::noinline]] uint32_t read_register(UsartModel& m, uint32_t offset, volatile uint32_t* backing) {
    settle(m);
    if (offset == kOffISR) return polled_status(m);
    end_status_run(m);
    switch (offset) {
    case kOffRDR: {
        if (m.rx_fifo.empty()) return *backing;
        const RxEntry entry = m.rx_fifo.front();
        m.rx_fifo.pop_front();
        *backing = entry.data;
        update_irq(m);
        return entry.data;
    }
    case kOffRQR:
    case kOffICR:
    case kOffTDR: return 0;
    default: return *backing;
    }
}

// A status read with no byte ended since the last look, the usual one,
// needs no stack frame; everything else is the full read.
uint32_t usart_read(void* model, uint32_t offset, volatile uint32_t* backing) {
    UsartModel& m = *static_cast<UsartModel*>(model);
    if (offset == kOffISR && !(m.shifting && m.shift_end_ns <= sim_clock_now_ns())) return polled_status(m);
    return read_register(m, offset, backing);
}

// A byte written to TDR: the path of every byte a port sends.
inline void write_tdr(UsartModel& m, uint32_t value) {
    if (!tx_on(m)) {
        sim_mcu_fault(m.name, "TDR written with the transmitter off");
    } else if (m.tx_fifo.size() >= fifo_depth(m)) {
        sim_mcu_fault(m.name, "TDR written with the transmit FIFO full (byte 0x%02x lost)", value & 0xFFu);
    } else {
        const bool was_shifting = m.shifting;
        m.tx_fifo.push_back(uint8_t(value));
        start_shift(m);
        // A byte more to send raises no interrupt by itself: with the
        // transmit sources off and the level low, nothing can change. The
        // event moves only when the port starts sending or this byte is the
        // one the peer must see as it ends.
        if (!m.irq_follows_tx) {
            if (m.shifting != was_shifting || is_peer_due_byte(m, m.tx_fifo.size() - 1)) reschedule(m);
            return;
        }
    }
    update_irq(m);
}

[[gnu::noinline]] void write_register(UsartModel& m, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    settle(m);
    end_status_run(m);
    if (offset == kOffTDR) {
        write_tdr(m, value);
        return;
    }
    switch (offset) {
    case kOffCR1: {
        const uint32_t old = *backing;
        const bool was_on = old & USART_CR1_UE;
        if (was_on && (value & USART_CR1_UE) && ((old ^ value) & kCr1Locked)) {
            sim_mcu_fault(m.name, "CR1 frame settings changed while enabled (0x%08x -> 0x%08x)", old, value);
        }
        if (was_on && !(value & USART_CR1_UE) && (m.shifting || !m.tx_fifo.empty())) {
            sim_mcu_fault(m.name, "disabled while %zu byte(s) still going out", m.tx_fifo.size());
        }
        *backing = value;
        m.kernel_hz = sim_rcc_usart_kernel_clock_hz(m.index);
        cr1_written(m);
        if (!(value & USART_CR1_UE)) {
            // Disabling the port empties both FIFOs and stops the transmitter.
            m.shifting = false;
            m.tx_fifo.clear();
            m.rx_fifo.clear();
            m.flags &= ~(USART_ISR_PE | USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE);
        }
        start_shift(m);
        break;
    }
    case kOffCR2:
    case kOffBRR:
    case kOffPRESC:
        if (enabled(m) && *backing != value) {
            sim_mcu_fault(m.name, "register at 0x%02x changed while enabled", offset);
        }
        *backing = value;
        if (offset != kOffCR2) m.kernel_hz = sim_rcc_usart_kernel_clock_hz(m.index);
        break;
    case kOffRQR:
        if (value & USART_RQR_ABRRQ) m.flags &= ~(USART_ISR_ABRF | USART_ISR_ABRE);
        if (value & USART_RQR_RXFRQ) m.rx_fifo.clear();
        if (value & USART_RQR_TXFRQ) {
            // The byte on the wire finishes; the waiting ones go.
            while (m.tx_fifo.size() > (m.shifting ? 1u : 0u)) m.tx_fifo.pop_back();
        }
        break;
    case kOffICR: {
        const uint32_t clear =
            (value & USART_ICR_PECF ? USART_ISR_PE : 0u) | (value & USART_ICR_FECF ? USART_ISR_FE : 0u) |
            (value & USART_ICR_NECF ? USART_ISR_NE : 0u) | (value & USART_ICR_ORECF ? USART_ISR_ORE : 0u) |
            (value & USART_ICR_IDLECF ? USART_ISR_IDLE : 0u);
        m.flags &= ~clear;
        break;
    }
    case kOffISR: sim_mcu_fault(m.name, "ISR is read-only"); break;
    default: *backing = value; break;
    }
    update_irq(m);
}

// The usual write of a byte to send: it joins the FIFO behind a byte that
// is still on the wire (no byte ended since the last look, the port sends,
// there is room, and the interrupt does not follow the bytes), so only the
// peer's due byte may move the event. This is the full write's TDR path
// for that case; everything else is the full write.
void usart_write(void* model, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    UsartModel& m = *static_cast<UsartModel*>(model);
    if (offset == kOffTDR && m.shifting && m.shift_end_ns > sim_clock_now_ns() && tx_on(m) &&
        m.tx_fifo.size() < fifo_depth(m) && !m.irq_follows_tx) {
        end_status_run(m);
        m.tx_fifo.push_back(uint8_t(value));
        if (is_peer_due_byte(m, m.tx_fifo.size() - 1)) reschedule(m);
        return;
    }
    write_register(m, offset, value, backing);
}

constexpr SimRegOps usart_ops = {usart_read, usart_write};

constexpr int kIrqns[SimUsartCount] = {USART1_IRQn, USART2_IRQn, USART3_IRQn, UART4_IRQn, UART5_IRQn, USART6_IRQn};
constexpr const char* kNames[SimUsartCount] = {"USART1", "USART2", "USART3", "UART4", "UART5", "USART6"};

} // namespace

void sim_usart_reset() {
    for (uint32_t i = 0; i < SimUsartCount; i++) {
        UsartModel& m = g_ports[i];
        const SimUsartPeer peer = m.peer;
        const int fd = m.output_fd;
        const SimUsartTap tap = m.tap;
        void* const tap_context = m.tap_context;
        m = UsartModel{};
        m.index = i;
        m.name = kNames[i];
        m.irqn = kIrqns[i];
        m.block = block_of(i);
        m.peer = peer;
        m.output_fd = fd;
        m.tap = tap;
        m.tap_context = tap_context;
        for (OpalReg32* r = reinterpret_cast<OpalReg32*>(m.block); r < reinterpret_cast<OpalReg32*>(m.block + 1); r++) {
            *r->raw() = 0;
        }
        cr1_written(m);
    }
}

void sim_usart_attach() {
    sim_usart_reset();
    for (uint32_t i = 0; i < SimUsartCount; i++) {
        sim_regs_attach(block_of(i), sizeof(USART_TypeDef), &usart_ops, &g_ports[i]);
    }
}

void sim_usart_set_peer(SimUsartPort port, const SimUsartPeer* peer) {
    UsartModel& m = g_ports[port];
    // What the old peer was sent is its own.
    settle(m);
    hand_to_peer(m);
    m.to_peer.clear();
    m.peer = peer != nullptr ? *peer : SimUsartPeer{nullptr, nullptr};
    set_peer_quiet(m, 0);
    reschedule(m);
}

void sim_usart_peer_catch_up(SimUsartPort port) {
    UsartModel& m = g_ports[port];
    settle(m);
    hand_to_peer(m);
    reschedule(m);
}

uint64_t sim_usart_peer_send(SimUsartPort port, uint8_t byte, uint32_t baud, uint32_t flags) {
    UsartModel& m = g_ports[port];
    const uint64_t start = std::max(sim_clock_now_ns(), m.line_free_ns);
    // The peer's frames are 8N1.
    const uint64_t end = start + frame_ns(20, baud);
    m.line_free_ns = end;
    m.line.push_back(Arrival{byte, baud, flags, end});
    sim_event_schedule_at(end, arrive, &m);
    return end;
}

uint32_t sim_usart_baud(SimUsartPort port) { return port_baud(g_ports[port]); }

std::string sim_usart_take_sent(SimUsartPort port) {
    settle(g_ports[port]);
    std::string out;
    out.swap(g_ports[port].sent);
    return out;
}

void sim_usart_keep_sent(bool keep) {
    g_keep_sent = keep;
    if (!keep) {
        for (UsartModel& m : g_ports) std::string().swap(m.sent);
    }
}

void sim_usart_set_tap(SimUsartPort port, SimUsartTap tap, void* context) {
    UsartModel& m = g_ports[port];
    m.tap = tap;
    m.tap_context = context;
}

void sim_usart_hold_tx(SimUsartPort port, bool hold) {
    UsartModel& m = g_ports[port];
    settle(m);
    m.hold = hold;
    start_shift(m);
    update_irq(m);
}

uint32_t sim_usart_overruns(SimUsartPort port) { return g_ports[port].overruns; }

void sim_usart_set_output_fd(SimUsartPort port, int fd) {
    UsartModel& m = g_ports[port];
    settle(m);
    m.output_fd = fd;
    reschedule(m);
}

namespace {
// Linking this model in sets it up at every boot.
[[maybe_unused]] const bool registered = (sim_buses_register_boot_hook(), true);
} // namespace
