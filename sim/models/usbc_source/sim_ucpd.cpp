// Model of UCPD1. See sim_ucpd.h for the method.
#include "sim/models/usbc_source/sim_ucpd.h"

#include <deque>

#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/stm32u5_irqn.h"
#include "opal_hal/regs/ucpd.h"
#include "sim/core/sim_cpu.h"
#include "sim/core/sim_regs.h"
#include "sim/models/buses/sim_gpdma.h"
#include "sim/models/mcu/sim_gpio.h"
#include "sim/models/mcu/sim_mcu.h"
#include "sim/models/usbc_source/sim_usbc_source.h"

namespace {

// Turns firmware accesses to the UCPD1 registers into timed packet traffic with the USB-C source
// model, and that traffic back into status flags and an interrupt. One global Model holds the
// flags, the detector states and the wire; ucpd_write starts transmissions and detector samples,
// and scheduled events finish them. Packets from the source queue in waiting, start_wire puts one
// on the wire, and receive_end pushes its bytes through DMA. A sent packet reaches the source in
// send_end, and the answers join the same queue. sim_ucpd_attach has to run first: it hooks the
// registers and starts poll.
constexpr const char* kName = "UCPD1";

constexpr uint32_t kOffCFG1 = 0x00, kOffCR = 0x0C, kOffIMR = 0x10, kOffSR = 0x14, kOffICR = 0x18, kOffTX_ORDSET = 0x1C,
                   kOffTX_PAYSZ = 0x20, kOffTXDR = 0x24, kOffRX_ORDSET = 0x28, kOffRX_PAYSZ = 0x2C, kOffRXDR = 0x30;

constexpr uint32_t kRccApb1enr2Ucpd1 = 1u << 23;
constexpr uint32_t kPortA = 0, kPortB = 1, kCcPin = 15, kGpioModeAnalog = 3;

// Fields of CFG1 that may change while the peripheral is enabled.
constexpr uint32_t kCfg1Live = UCPD_CFG1_UCPDEN | UCPD_CFG1_TXDMAEN | UCPD_CFG1_RXDMAEN;
// The flags the model raises and ICR clears (RXERR goes with RXMSGEND).
constexpr uint32_t kClearable = UCPD_SR_TXMSGDISC | UCPD_SR_TXMSGSENT | UCPD_SR_TXMSGABT | UCPD_SR_HRSTDISC |
                                UCPD_SR_HRSTSENT | UCPD_SR_TXUND | UCPD_SR_RXORDDET | UCPD_SR_RXHRSTDET |
                                UCPD_SR_RXOVR | UCPD_SR_RXMSGEND | UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2 |
                                UCPD_SR_FRSEVT;

// Wire timing at 300 kbit/s: preamble, the four K-codes of the ordered set,
// payload and CRC-32 in 4b5b, EOP.
constexpr uint64_t kBitNsTimes3 = 10000; // 3333.3 ns a bit
// Counted after 4b5b coding: four K-codes of 5 bits make 20, and the 32 CRC bits become 40.
constexpr uint64_t kPreambleBits = 64, kOrderedSetBits = 20, kCrcBits = 40, kEopBits = 5;
constexpr uint64_t kInterFrameGapNs = 25000;
constexpr uint64_t kPollNs = 1000000; // the source's own timers, in ms
// With nothing plugged in the source is looked at less often; a source
// plugged in meanwhile starts its timers at most this much later.
constexpr uint64_t kDetachedPollNs = 10000000;
// A bare 2-byte header is the shortest message; a header with seven 4-byte data objects gives 30.
constexpr uint32_t kPayloadMin = 2, kPayloadMax = 30;
constexpr uint32_t kRxDmaRequest = UCPD1_DMA_REQUEST_RX, kTxDmaRequest = UCPD1_DMA_REQUEST_TX;

// Multiplies before dividing so the third of a nanosecond is lost once, not per bit: 84 bits give
// 280000 ns.
uint64_t bits_ns(uint64_t bits) { return bits * kBitNsTimes3 / 3; }
// A 2-byte GoodCRC is 64 + 20 + 20 + 40 + 5 = 149 bits, about 497 us; a 30-byte packet is 429
// bits, 1430 us.
uint64_t packet_ns(size_t bytes) { return bits_ns(kPreambleBits + kOrderedSetBits + 10 * bytes + kCrcBits + kEopBits); }
uint64_t hard_reset_ns() { return bits_ns(kPreambleBits + kOrderedSetBits); }

struct Packet {
    bool hard_reset = false;
    std::vector<uint8_t> bytes;
    // Kept apart from bytes.size() so that an injected packet can report a length that differs
    // from what it carries.
    uint32_t payload_size = 0;
    bool crc_error = false;
};

// Activity goes from Idle to one of the three busy states, then through Gap back to Idle. A
// transmission may also start straight from Gap, but a packet from the source waits for Idle.
enum class Wire {
    Idle,
    Receiving,
    Sending,
    SendingHardReset,
    Gap
};

struct Model {
    uint32_t flags = 0;         // raised SR flags
    uint8_t vstate[2] = {0, 0}; // TYPEC_VSTATE_CC1/2
    bool detector_on[2] = {false, false};
    // Handle of the pending sample for each line, 0 when none is scheduled.
    uint64_t sample_event[2] = {0, 0};
    Wire wire = Wire::Idle;
    // Handle of the event that ends the current wire state, 0 while Idle. There is one at a time,
    // so whoever takes the wire out of a Gap must cancel it first.
    uint64_t wire_event = 0;
    std::deque<Packet> waiting; // from the source, for the wire
    Packet receiving;
    bool taking = false; // the receiver takes the packet on the wire
    std::vector<uint8_t> sending;
    uint32_t rx_ordset = 0;
    uint32_t rx_payload = 0;
    uint32_t cfg1_at_enable = 0;
    std::vector<SimUcpdSent> sent;
};
Model g_model;

uint32_t cfg1() { return *UCPD1->CFG1.raw(); }
uint32_t cr() { return *UCPD1->CR.raw(); }
bool enabled() { return cfg1() & UCPD_CFG1_UCPDEN; }
// Rounds down, so the source sees 1 ms until a full 2000000 ns have passed.
uint32_t now_ms() { return (uint32_t)(sim_clock_now_ns() / 1000000); }

// The line (1 or 2) carrying the source's Rp, 0 when nothing is attached.
uint8_t source_line() {
    uint8_t cc1 = 0, cc2 = 0;
    sim_usbc_source_cc_levels(&cc1, &cc2);
    return cc1 ? 1 : cc2 ? 2 : 0;
}
// Takes a 0-based index, 0 for CC1, unlike source_line, which returns 1 or 2.
uint8_t source_level(int line) {
    uint8_t cc[2] = {0, 0};
    sim_usbc_source_cc_levels(&cc[0], &cc[1]);
    return cc[line];
}
// The PHY is on the source's line.
bool phy_on_source_line() {
    uint8_t line = source_line();
    return line != 0 && ((cr() & UCPD_CR_PHYCCSEL) ? 2 : 1) == line;
}

uint32_t status() {
    return g_model.flags | ((uint32_t)g_model.vstate[0] << UCPD_SR_TYPEC_VSTATE_CC1_Pos) |
           ((uint32_t)g_model.vstate[1] << UCPD_SR_TYPEC_VSTATE_CC2_Pos);
}

// Recomputes the pending state from flags and mask together: unmasking a flag raised earlier makes
// the interrupt pending, and clearing the last unmasked flag withdraws it.
void update_irq() {
    if (g_model.flags & *UCPD1->IMR.raw())
        sim_irq_set_pending(UCPD1_IRQn);
    else
        sim_irq_clear_pending(UCPD1_IRQn);
}

void raise(uint32_t flags) {
    g_model.flags |= flags;
    update_irq();
}

// --- Type-C detectors ---------------------------------------------------------------------

void sample(void* context) {
    int line = (int)reinterpret_cast<uintptr_t>(context);
    // Cleared first so that a later level change can schedule a new sample. The level is read now,
    // after the settling time, so a short change that has gone by then is not seen in vstate.
    g_model.sample_event[line] = 0;
    g_model.vstate[line] = source_level(line);
    raise(line == 0 ? UCPD_SR_TYPECEVT1 : UCPD_SR_TYPECEVT2);
}

void schedule_sample(int line) {
    // Changes during the settling time share the sample already pending.
    if (g_model.sample_event[line]) return;
    g_model.sample_event[line] =
        sim_event_schedule_in(kSimUcpdDetectNs, sample, reinterpret_cast<void*>(uintptr_t(line)));
}

void update_detectors() {
    const uint32_t c = cr();
    for (int line = 0; line < 2; line++) {
        // The CC2 enable bit sits directly above the CC1 bit, so shifting by the line index
        // selects the right one.
        const bool on = enabled() && (c & UCPD_CR_ANAMODE) && (c & (UCPD_CR_CCENABLE_CC1 << line));
        if (on && !g_model.detector_on[line]) {
            if (sim_gpio_mode(line == 0 ? kPortA : kPortB, kCcPin) != kGpioModeAnalog)
                sim_mcu_fault(kName, "CC%d detector on while its pin is not analog", line + 1);
            // Scheduled on the off-to-on edge whatever the level is, so firmware gets an event
            // even for an empty line.
            schedule_sample(line);
        }
        // A sample left running would flag an event for a detector that is off, and its stale
        // handle would block the sample of the next turn-on.
        if (!on && g_model.sample_event[line]) {
            sim_event_cancel(g_model.sample_event[line]);
            g_model.sample_event[line] = 0;
        }
        g_model.detector_on[line] = on;
    }
}

// --- the wire --------------------------------------------------------------------------------

void start_wire();

// The single way back to Idle, so this is where packets that queued up during the activity get
// their turn.
void wire_free(void*) {
    g_model.wire_event = 0;
    g_model.wire = Wire::Idle;
    start_wire();
}

// Every activity on the wire is followed by the inter-frame gap.
void end_activity() {
    g_model.wire = Wire::Gap;
    g_model.wire_event = sim_event_schedule_in(kInterFrameGapNs, wire_free, nullptr);
}

// An empty list is fine, and so is a busy wire: start_wire then does nothing and the packets stay
// queued in order.
void queue_from_source(const std::vector<SimUsbcOutput>& outputs) {
    for (const SimUsbcOutput& o : outputs) {
        Packet p;
        p.hard_reset = o.hard_reset;
        p.bytes = o.packet;
        p.payload_size = (uint32_t)o.packet.size();
        g_model.waiting.push_back(std::move(p));
    }
    start_wire();
}

void ordered_set_seen(void*) {
    // This event has no stored handle, so it checks that a packet the receiver takes is still on
    // the wire.
    if (g_model.wire != Wire::Receiving || !g_model.taking) return;
    g_model.rx_ordset = 0; // SOP
    raise(UCPD_SR_RXORDDET);
}

// The wire is free again before the flags go up: the interrupt they raise
// may answer at once.
void receive_end(void*) {
    g_model.wire_event = 0;
    Packet p = std::move(g_model.receiving);
    end_activity();
    if (!g_model.taking) return;
    if (p.hard_reset) {
        raise(UCPD_SR_RXHRSTDET);
        return;
    }
    if (!(cfg1() & UCPD_CFG1_RXDMAEN)) sim_mcu_fault(kName, "packet received without RXDMAEN");
    uint32_t flags = UCPD_SR_RXMSGEND | (p.crc_error ? UCPD_SR_RXERR : 0);
    // The previous packet is still unread: this one overruns it.
    if (g_model.flags & UCPD_SR_RXMSGEND) flags |= UCPD_SR_RXOVR;
    // The push reports how many bytes the channel took; a channel armed for 10 bytes and offered
    // 14 would leave 4 over, which counts as an overrun.
    size_t pushed = sim_gpdma_push(kRxDmaRequest, p.bytes.data(), p.bytes.size());
    if (pushed < p.bytes.size()) flags |= UCPD_SR_RXOVR;
    // Set before raise, so an interrupt handler reading RX_PAYSZ sees the size of this packet.
    g_model.rx_payload = p.payload_size;
    raise(flags);
}

void start_wire() {
    // May be called at any time: it acts only on an idle wire with something waiting, and
    // wire_free calls it again after the gap.
    if (g_model.wire != Wire::Idle || g_model.waiting.empty()) return;
    g_model.receiving = std::move(g_model.waiting.front());
    g_model.waiting.pop_front();
    const Packet& p = g_model.receiving;
    const uint32_t sets = cfg1();
    const bool listening = enabled() && (cr() & UCPD_CR_PHYRXEN) && phy_on_source_line();
    // Decided once at the start of the packet. Enabling the receiver halfway through does not
    // catch it, and a packet nobody takes still occupies the wire for its full time.
    g_model.taking = listening && (sets & (p.hard_reset ? UCPD_CFG1_RXORDSETEN_HARDRST : UCPD_CFG1_RXORDSETEN_SOP));
    g_model.wire = Wire::Receiving;
    if (p.hard_reset) {
        g_model.wire_event = sim_event_schedule_in(hard_reset_ns(), receive_end, nullptr);
        return;
    }
    // The ordered set ends at 84 bits, 280 us into the packet, before the payload has arrived.
    sim_event_schedule_in(bits_ns(kPreambleBits + kOrderedSetBits), ordered_set_seen, nullptr);
    g_model.wire_event = sim_event_schedule_in(packet_ns(p.bytes.size()), receive_end, nullptr);
}

void send_end(void*) {
    g_model.wire_event = 0;
    std::vector<uint8_t> bytes = std::move(g_model.sending);
    g_model.sent.push_back(SimUcpdSent{sim_clock_now_ns(), false, bytes});
    // The wire moves to Gap before the source answers and before TXMSGSENT goes up. The answers
    // therefore wait out the gap, and firmware that sends again from the interrupt does not find
    // the transmitter busy.
    end_activity();
    // With the PHY on the other line the packet still counts as sent, but the source never hears
    // it and gives no GoodCRC.
    if (phy_on_source_line()) queue_from_source(sim_usbc_source_receive(bytes.data(), bytes.size(), now_ms()));
    raise(UCPD_SR_TXMSGSENT);
}

void hard_reset_end(void*) {
    g_model.wire_event = 0;
    g_model.sent.push_back(SimUcpdSent{sim_clock_now_ns(), true, {}});
    end_activity();
    if (phy_on_source_line()) {
        // The source starts over: what it still had to say is void.
        g_model.waiting.clear();
        sim_usbc_source_hard_reset(now_ms());
    }
    raise(UCPD_SR_HRSTSENT);
}

bool transmitter_busy() { return g_model.wire == Wire::Sending || g_model.wire == Wire::SendingHardReset; }

void transmit() {
    const uint32_t size = *UCPD1->TX_PAYSZ.raw() & UCPD_PAYSZ_Msk;
    const uint32_t ordset = *UCPD1->TX_ORDSET.raw() & UCPD_TX_ORDSET_Msk;
    // The checks run before any state changes, and the DMA is pulled only after them.
    if (!enabled()) return sim_mcu_fault(kName, "TXSEND with UCPDEN clear");
    if (transmitter_busy()) return sim_mcu_fault(kName, "TXSEND while a transmission is in flight");
    if (!(cfg1() & UCPD_CFG1_TXDMAEN)) return sim_mcu_fault(kName, "TXSEND without TXDMAEN");
    if ((cr() & UCPD_CR_TXMODE_Msk) != UCPD_CR_TXMODE_PACKET)
        return sim_mcu_fault(kName, "TXSEND in a TXMODE other than packets");
    if (ordset != UCPD_ORDSET_SOP) return sim_mcu_fault(kName, "TXSEND with ordered set 0x%05X, not SOP", ordset);
    if (size < kPayloadMin || size > kPayloadMax)
        return sim_mcu_fault(kName, "TXSEND with a payload size of %u bytes", size);
    if (g_model.wire == Wire::Receiving) {
        // Leaves before the DMA pull, so the bytes of a discarded message are not consumed.
        raise(UCPD_SR_TXMSGDISC); // the line is taken
        return;
    }
    std::vector<uint8_t> bytes(size);
    size_t pulled = sim_gpdma_pull(kTxDmaRequest, bytes.data(), size);
    if (pulled < size) return sim_mcu_fault(kName, "TX DMA holds %zu of the %u payload bytes", pulled, size);
    // The wire is ours; a gap in progress is cut short.
    if (g_model.wire_event) sim_event_cancel(g_model.wire_event);
    // The gap's event had to be cancelled before this point, or wire_free would mark the wire Idle
    // in the middle of the packet.
    g_model.sending = std::move(bytes);
    g_model.wire = Wire::Sending;
    g_model.wire_event = sim_event_schedule_in(packet_ns(size), send_end, nullptr);
}

void transmit_hard_reset() {
    if (!enabled()) return sim_mcu_fault(kName, "TXHRST with UCPDEN clear");
    if (transmitter_busy()) return sim_mcu_fault(kName, "TXHRST while a transmission is in flight");
    if (g_model.wire == Wire::Receiving) {
        raise(UCPD_SR_HRSTDISC);
        return;
    }
    if (g_model.wire_event) sim_event_cancel(g_model.wire_event);
    // As in transmit, a running gap is cut short; packets from the source stay in waiting until
    // hard_reset_end drops them.
    g_model.wire = Wire::SendingHardReset;
    g_model.wire_event = sim_event_schedule_in(hard_reset_ns(), hard_reset_end, nullptr);
}

// --- the source's timers ---------------------------------------------------------------------

void poll(void*) {
    // The source runs first, so the level comparison below already sees its latest state.
    queue_from_source(sim_usbc_source_poll(now_ms()));
    for (int line = 0; line < 2; line++)
        if (g_model.detector_on[line] && source_level(line) != g_model.vstate[line]) schedule_sample(line);
    // Reschedules itself for ever, at a rate chosen anew each time from whether a source is
    // plugged in.
    sim_event_schedule_in(source_line() ? kPollNs : kDetachedPollNs, poll, nullptr);
}

// --- registers ---------------------------------------------------------------------------------

void check_clock() {
    if (!(*RCC->APB1ENR2.raw() & kRccApb1enr2Ucpd1)) sim_mcu_fault(kName, "register access with its clock off");
}

uint32_t ucpd_read(void*, uint32_t offset, volatile uint32_t* backing) {
    check_clock();
    switch (offset) {
    // Built from the model on each read; the backing word is not used for the status.
    case kOffSR: return status();
    case kOffICR: return 0;
    case kOffRX_ORDSET: return g_model.rx_ordset;
    case kOffRX_PAYSZ: return g_model.rx_payload;
    case kOffRXDR: sim_mcu_fault(kName, "RXDR read; packets arrive by DMA"); return 0;
    default: return *backing;
    }
}

void disable() {
    // The peripheral stops: flags and a transmission in flight are gone.
    g_model.flags = 0;
    // Only the sink's own transmission is stopped. A packet from the source keeps the wire until
    // its time is up.
    if (transmitter_busy()) {
        sim_event_cancel(g_model.wire_event);
        end_activity();
    }
}

void ucpd_write(void*, uint32_t offset, uint32_t value, volatile uint32_t* backing) {
    check_clock();
    switch (offset) {
    case kOffCFG1: {
        const uint32_t old = *backing;
        if ((old & UCPD_CFG1_UCPDEN) && (value & UCPD_CFG1_UCPDEN) && ((old ^ value) & ~kCfg1Live))
            sim_mcu_fault(kName, "CFG1 0x%08X -> 0x%08X changed with UCPDEN set", old, value);
        *backing = value;
        // Captured on the 0-to-1 edge of UCPDEN only; later DMA enable changes do not alter it.
        if (!(old & UCPD_CFG1_UCPDEN) && (value & UCPD_CFG1_UCPDEN)) g_model.cfg1_at_enable = value;
        if ((old & UCPD_CFG1_UCPDEN) && !(value & UCPD_CFG1_UCPDEN)) disable();
        update_detectors();
        break;
    }
    // The register is stored before anything starts, because update_detectors and the transmit
    // functions read CR back through cr().
    case kOffCR:
        // TXSEND and TXHRST start something and read back 0.
        *backing = value & ~(UCPD_CR_TXSEND | UCPD_CR_TXHRST);
        update_detectors();
        // With both bits set on a free wire the hard reset takes it first, and TXSEND then faults
        // on a busy transmitter.
        if (value & UCPD_CR_TXHRST) transmit_hard_reset();
        if (value & UCPD_CR_TXSEND) transmit();
        break;
    case kOffIMR:
        *backing = value;
        update_irq();
        break;
    case kOffICR:
        // Writing 1 clears. The ICR bits sit at the positions of their SR flags, so the value
        // masks the flags directly, and zeros leave theirs standing.
        g_model.flags &= ~(value & kClearable);
        if (value & UCPD_ICR_RXMSGENDCF) g_model.flags &= ~UCPD_SR_RXERR;
        update_irq();
        break;
    case kOffSR: sim_mcu_fault(kName, "SR written; it is read-only"); break;
    case kOffTXDR: sim_mcu_fault(kName, "TXDR written; packets leave by DMA"); break;
    case kOffRX_ORDSET:
    case kOffRX_PAYSZ:
    case kOffRXDR: sim_mcu_fault(kName, "read-only register at 0x%02X written", offset); break;
    default: *backing = value; break;
    }
}

const SimRegOps kOps = {ucpd_read, ucpd_write};

} // namespace

void sim_ucpd_attach() {
    // Model and registers start from zero together; a leftover UCPDEN would hide the next enable
    // edge from ucpd_write.
    g_model = Model{};
    for (uint32_t offset = 0; offset < sizeof(UCPD_TypeDef); offset += 4)
        *reinterpret_cast<OpalReg32*>(reinterpret_cast<char*>(UCPD1) + offset)->raw() = 0;
    sim_regs_attach(UCPD1, sizeof(UCPD_TypeDef), &kOps, nullptr);
    // Starts the single chain of polls; each poll schedules the next.
    sim_event_schedule_in(kPollNs, poll, nullptr);
}

// Hands over the record and empties it, so each call returns only what was sent since the last
// one.
std::vector<SimUcpdSent> sim_ucpd_take_sent() {
    std::vector<SimUcpdSent> out;
    out.swap(g_model.sent);
    return out;
}

void sim_ucpd_inject(const std::vector<uint8_t>& bytes, uint32_t payload_size, bool crc_error) {
    Packet p;
    p.bytes = bytes;
    p.payload_size = payload_size;
    p.crc_error = crc_error;
    g_model.waiting.push_back(std::move(p));
    // Goes out at once on an idle wire, otherwise after the packets already queued, and is subject
    // to the same receiver checks.
    start_wire();
}

uint32_t sim_ucpd_cfg1_at_enable() { return g_model.cfg1_at_enable; }

// False during the inter-frame gap too, so true means that no wire event is pending.
bool sim_ucpd_wire_idle() { return g_model.wire == Wire::Idle && g_model.waiting.empty(); }
