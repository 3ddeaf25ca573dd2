// Model of a USB-C power source that speaks USB Power Delivery.
//
// The model keeps its own reading of the wire format, apart from the
// firmware's, so that a fault in one shows against the other.
#include "sim_usbc_source.h"

#include <optional>

#include "sim/models/mcu/sim_mcu.h"

namespace {

// Plays the source's half of a Power Delivery negotiation as a state machine, without timing the
// wire itself: packets to send are returned to the caller. sim_usbc_source_receive answers what
// the sink sends, and sim_usbc_source_poll acts on deadlines, so the caller must poll regularly
// and give both the same millisecond clock. Both work on one static Source, which attach and
// hard_reset put back to the start of a negotiation. A contract goes from capabilities through
// Request and Accept to PS_RDY, and set_vbus reports voltage and current through a callback.
constexpr uint32_t kCapsRepeatMs = 150; // Source_Capabilities until acknowledged
constexpr uint32_t kCapsTriesMax = 50;
constexpr uint32_t kSenderResponseMs = 30; // a Request must follow acknowledged capabilities
constexpr uint32_t kTransitionMs = 25;     // Accept to PS_RDY
constexpr uint32_t kPpsTimeoutMs = 15000;  // a PPS contract must be refreshed within
constexpr uint32_t kRecoverMs = 700;       // after a hard reset, before capabilities again

// The normal path is SendCaps, AwaitRequest, Transition, Ready. Silent still supplies 5 V but
// sends nothing on its own, and Recover leads back to SendCaps after a hard reset.
enum class State {
    Detached,
    Silent,
    SendCaps,
    AwaitRequest,
    Transition,
    Ready,
    Recover
};

struct Source {
    std::vector<uint32_t> pdos;
    uint8_t rp_level = 0;
    uint8_t orientation = 1;
    bool mute = false;
    State state = State::Detached;
    // Shared by all states: its meaning changes with state, so a state that relies on it must set
    // it on entry.
    uint32_t deadline = 0;
    uint32_t caps_tries = 0;
    uint8_t msg_id = 0;            // for the next message the source sends
    bool awaiting_goodcrc = false; // the last message is not acknowledged yet
    // -1 means nothing received yet, so a first message with id 0 is not taken for a retry.
    int last_rx_id = -1;
    bool ask_sink_caps = false;
    bool force_hard_reset = false;
    SimUsbcContract contract;
    // Accepted but not yet in force; poll moves it to contract when the supply has settled.
    SimUsbcContract pending;
    std::vector<std::string> log;
    uint32_t hard_resets = 0;
    std::vector<uint32_t> sink_caps;
    std::function<void(uint32_t, uint32_t)> on_vbus;
};

Source& src() {
    static Source s;
    return s;
}

// Control and data messages share type numbers: 4 is Reject without objects and Sink_Capabilities
// with them, hence two tables.
const char* control_name(uint8_t type) {
    switch (type) {
    case 1: return "GoodCRC";
    case 3: return "Accept";
    case 4: return "Reject";
    case 6: return "PS_RDY";
    case 16: return "Not_Supported";
    }
    return "Control";
}

const char* data_name(uint8_t type) {
    switch (type) {
    case 2: return "Request";
    case 4: return "Sink_Capabilities";
    }
    return "Data";
}

// Packs the header and objects low byte first. Accept with id 0 is 3 + 0x20 + 0x80 + 0x100 =
// 0x01A3, sent as A3 01; the object count goes into bits 12 to 14.
std::vector<uint8_t> packet(uint8_t type, uint8_t msg_id, const std::vector<uint32_t>& objects) {
    // Power role source, data role DFP, revision 3.0.
    uint16_t header =
        (uint16_t)(type | (1u << 5) | (2u << 6) | (1u << 8) | ((msg_id & 7u) << 9) | ((objects.size() & 7u) << 12));
    std::vector<uint8_t> out = {(uint8_t)header, (uint8_t)(header >> 8)};
    for (uint32_t o : objects)
        for (int i = 0; i < 4; i++) out.push_back((uint8_t)(o >> (8 * i)));
    return out;
}

// The id does not advance here but when GoodCRC arrives, so an unacknowledged message can be
// repeated under the same id. GoodCRC itself is built with packet() to leave this bookkeeping
// alone.
SimUsbcOutput message(Source& s, uint8_t type, const std::vector<uint32_t>& objects = {}) {
    SimUsbcOutput out;
    out.packet = packet(type, s.msg_id, objects);
    s.awaiting_goodcrc = true;
    return out;
}

void set_vbus(Source& s, uint32_t mv, uint32_t ma) {
    s.contract.voltage_mv = mv;
    s.contract.current_ma = ma;
    if (s.on_vbus) s.on_vbus(mv, ma);
}

uint32_t rp_current(uint8_t level) { return level == 3 ? 3000 : level == 2 ? 1500 : 500; }

void attach(Source& s, uint32_t now) {
    s.state = s.pdos.empty() ? State::Silent : State::SendCaps;
    // Due immediately: the first capabilities go out on the next poll.
    s.deadline = now;
    s.caps_tries = 0;
    s.msg_id = 0;
    s.last_rx_id = -1;
    s.awaiting_goodcrc = false;
    s.contract = SimUsbcContract{};
    set_vbus(s, 5000, rp_current(s.rp_level));
}

// Puts both message counters back to zero and VBUS back to 5 V at the Rp current. rp_level stays,
// so the sink still sees an attached source on CC.
void hard_reset(Source& s, uint32_t now) {
    s.hard_resets++;
    s.state = State::Recover;
    s.deadline = now + kRecoverMs;
    s.msg_id = 0;
    s.last_rx_id = -1;
    s.awaiting_goodcrc = false;
    s.contract = SimUsbcContract{};
    set_vbus(s, 5000, rp_current(s.rp_level));
}

// Checks a Request against the capabilities; the contract it asks for.
std::optional<SimUsbcContract> evaluate(const Source& s, uint32_t rdo) {
    uint32_t pos = rdo >> 28;
    // Positions count from 1; 0 or one past the list is refused before it can index pdos.
    if (pos == 0 || pos > s.pdos.size()) return std::nullopt;
    uint32_t pdo = s.pdos[pos - 1];
    SimUsbcContract c;
    c.pdo_position = (uint8_t)pos;
    if ((pdo >> 30) == 0) {
        // Fixed supply, in 10 mA and 50 mV units: 0x0002D12C holds 300 and 180, so 3000 mA at 9000
        // mV. A request for more current than that is refused.
        uint32_t max_ma = (pdo & 0x3FF) * 10;
        uint32_t op_ma = ((rdo >> 10) & 0x3FF) * 10;
        if (op_ma > max_ma) return std::nullopt;
        c.voltage_mv = ((pdo >> 10) & 0x3FF) * 50;
        c.current_ma = op_ma;
        return c;
    }
    if ((pdo >> 30) == 3 && ((pdo >> 28) & 3) == 0) {
        // PPS requests name their voltage in 20 mV and current in 50 mA steps: 450 and 40 ask for
        // 9000 mV at 2000 mA. The capability's limits use 100 mV steps.
        uint32_t out_mv = ((rdo >> 9) & 0xFFF) * 20;
        uint32_t op_ma = (rdo & 0x7F) * 50;
        uint32_t min_mv = ((pdo >> 8) & 0xFF) * 100, max_mv = ((pdo >> 17) & 0xFF) * 100;
        if (out_mv < min_mv || out_mv > max_mv || op_ma > (pdo & 0x7F) * 50) return std::nullopt;
        c.voltage_mv = out_mv;
        c.current_ma = op_ma;
        c.pps = true;
        return c;
    }
    return std::nullopt;
}

} // namespace

void sim_usbc_source_reset() {
    // The callback is wiring, not state, so it outlives the reset; it is not called here.
    auto callback = src().on_vbus;
    src() = Source{};
    src().on_vbus = callback;
}

void sim_usbc_source_set_pdos(
    const std::vector<uint32_t>& pdos, uint8_t rp_level, uint8_t orientation, uint32_t now_ms) {
    Source& s = src();
    s.pdos = pdos;
    s.rp_level = rp_level;
    s.orientation = orientation == 2 ? 2 : 1;
    // Restarts the negotiation as a fresh plug-in even if a source was attached already.
    attach(s, now_ms);
}

void sim_usbc_source_set_profile(SimUsbcProfile profile, uint8_t orientation, uint32_t now_ms) {
    switch (profile) {
    case SimUsbcProfile::None: sim_usbc_source_detach(); return;
    case SimUsbcProfile::FiveVoltOnly: sim_usbc_source_set_pdos({0x0001912C}, 3, orientation, now_ms); return;
    case SimUsbcProfile::NineVoltAndPps:
        // Decoded by evaluate as 5 V and 9 V fixed at 3 A, and PPS from 3.3 V to 11 V at 3 A.
        sim_usbc_source_set_pdos({0x0001912C, 0x0002D12C, 0xC0DC213C}, 3, orientation, now_ms);
        return;
    case SimUsbcProfile::TypeCOnly: sim_usbc_source_set_pdos({}, 3, orientation, now_ms); return;
    }
}

void sim_usbc_source_detach() {
    Source& s = src();
    s.state = State::Detached;
    s.rp_level = 0;
    s.contract = SimUsbcContract{};
    // Reports 0 mV and 0 mA, so the listener sees the supply disappear.
    set_vbus(s, 0, 0);
}

void sim_usbc_source_set_mute(bool mute) { src().mute = mute; }

void sim_usbc_source_cc_levels(uint8_t* cc1, uint8_t* cc2) {
    const Source& s = src();
    uint8_t level = s.state == State::Detached ? 0 : s.rp_level;
    *cc1 = s.orientation == 1 ? level : 0;
    *cc2 = s.orientation == 2 ? level : 0;
}

std::vector<SimUsbcOutput> sim_usbc_source_receive(const uint8_t* data, size_t size, uint32_t now) {
    Source& s = src();
    std::vector<SimUsbcOutput> out;
    // During Recover the source is deaf: messages get no GoodCRC either.
    if (s.state == State::Detached || s.state == State::Recover || size < 2) return out;
    uint16_t header = (uint16_t)(data[0] | (data[1] << 8));
    // Header 0x1082 reads as type 2, id 0 and one object, a Request.
    uint8_t type = header & 0x1F, id = (header >> 9) & 7, count = (header >> 12) & 7;
    if (size < 2u + 4u * count) {
        sim_mcu_fault("usbc_source", "sink packet of %zu bytes counts %u objects", size, count);
        return out;
    }
    if (header & (1u << 8) || header & (1u << 5))
        sim_mcu_fault("usbc_source", "sink message 0x%04X claims a source or DFP role", header);
    if (count == 0 && type == 1) {
        s.log.push_back("GoodCRC");
        // A GoodCRC with nothing outstanding is logged but must not advance the id.
        if (s.awaiting_goodcrc) {
            s.awaiting_goodcrc = false;
            s.msg_id = (uint8_t)((s.msg_id + 1) % 8);
            if (s.state == State::SendCaps) {
                s.state = State::AwaitRequest;
                s.deadline = now + kSenderResponseMs;
            }
        }
        return out;
    }
    // Every other message is acknowledged; a repeated id is a retry, acknowledged and dropped.
    SimUsbcOutput ack;
    ack.packet = packet(1, id, {});
    out.push_back(ack);
    if (id == s.last_rx_id) return out;
    s.last_rx_id = id;
    s.log.push_back(count == 0 ? control_name(type) : data_name(type));
    // A muted source still acknowledges, but gives no answer; after its capabilities were
    // acknowledged, the unanswered Request ends in a hard reset from poll.
    if (s.mute) return out;
    if (count > 0 && type == 2) {
        if (count != 1) sim_mcu_fault("usbc_source", "Request with %u objects", count);
        // Capabilities the sink never acknowledged are not on offer yet.
        if (s.state == State::SendCaps) return out;
        // The top byte is widened first so that its shift stays unsigned.
        uint32_t rdo = data[2] | (data[3] << 8) | (data[4] << 16) | ((uint32_t)data[5] << 24);
        std::optional<SimUsbcContract> c = evaluate(s, rdo);
        if (!c) {
            out.push_back(message(s, 4)); // Reject
            // The deadline is not extended by a Reject: a sink without a contract has to send an
            // acceptable Request within the original 30 ms.
            if (s.state == State::AwaitRequest) s.state = s.contract.pdo_position ? State::Ready : State::AwaitRequest;
            return out;
        }
        s.pending = *c;
        out.push_back(message(s, 3)); // Accept
        s.state = State::Transition;
        // A Request accepted at 1000 ms gives PS_RDY on the first poll from 1025 ms on; the old
        // voltage stays until then.
        s.deadline = now + kTransitionMs;
    } else if (count > 0 && type == 4) {
        s.sink_caps.clear();
        for (uint8_t i = 0; i < count; i++)
            s.sink_caps.push_back(
                data[2 + 4 * i] | (data[3 + 4 * i] << 8) | (data[4 + 4 * i] << 16) | ((uint32_t)data[5 + 4 * i] << 24));
    }
    return out;
}

// For a hard reset sent by the sink. It also wakes a Silent source, which offers its capabilities
// again after Recover if it has any.
void sim_usbc_source_hard_reset(uint32_t now) {
    Source& s = src();
    if (s.state == State::Detached) return;
    s.log.push_back("Hard_Reset");
    hard_reset(s, now);
}

std::vector<SimUsbcOutput> sim_usbc_source_poll(uint32_t now) {
    Source& s = src();
    std::vector<SimUsbcOutput> out;
    if (s.state == State::Detached || s.state == State::Silent) return out;
    // Ignores the deadline, but not the check above: while Detached or Silent the flag stays set
    // until the source is active again.
    if (s.force_hard_reset) {
        s.force_hard_reset = false;
        out.push_back(SimUsbcOutput{true, {}});
        hard_reset(s, now);
        return out;
    }
    // One unacknowledged message at a time, as awaiting_goodcrc and msg_id track a single one. The
    // request waits until Ready.
    if (s.ask_sink_caps && s.state == State::Ready && !s.awaiting_goodcrc) {
        s.ask_sink_caps = false;
        out.push_back(message(s, 8)); // Get_Sink_Cap
    }
    if (now < s.deadline && s.state != State::Ready) return out;
    switch (s.state) {
    case State::Recover:
        if (s.pdos.empty()) { // a source without PD stays silent after a hard reset
            s.state = State::Silent;
            break;
        }
        s.state = State::SendCaps;
        s.caps_tries = 0;
        // The expired Recover deadline also satisfies SendCaps, so capabilities go out in this
        // same poll.
        [[fallthrough]];
    case State::SendCaps:
        if (now < s.deadline) break;
        // Fifty copies 150 ms apart go out over 7350 ms; when the next one falls due the source
        // gives up.
        if (s.caps_tries++ >= kCapsTriesMax) {
            s.state = State::Silent;
            break;
        }
        s.awaiting_goodcrc = false; // an unacknowledged copy is sent again with the same id
        out.push_back(message(s, 1, s.pdos));
        s.deadline = now + kCapsRepeatMs;
        break;
    case State::AwaitRequest:
    case State::Ready:
        // AwaitRequest gets here only once its 30 ms are over. In Ready a fixed contract never
        // expires, but a PPS contract does unless a new Request has gone through Transition.
        if (s.state == State::Ready && !(s.contract.pps && now >= s.deadline)) break;
        out.push_back(SimUsbcOutput{true, {}});
        hard_reset(s, now);
        break;
    case State::Transition:
        if (s.awaiting_goodcrc) { // the Accept went unacknowledged: start over
            out.push_back(SimUsbcOutput{true, {}});
            hard_reset(s, now);
            break;
        }
        s.contract = s.pending;
        // VBUS changes before PS_RDY is returned, so the sink finds the new voltage present when
        // it reads the message.
        set_vbus(s, s.contract.voltage_mv, s.contract.current_ma);
        out.push_back(message(s, 6)); // PS_RDY
        s.state = State::Ready;
        s.deadline = now + kPpsTimeoutMs;
        break;
    default: break;
    }
    return out;
}

void sim_usbc_source_ask_sink_capabilities() { src().ask_sink_caps = true; }

void sim_usbc_source_force_hard_reset() { src().force_hard_reset = true; }

SimUsbcContract sim_usbc_source_contract() { return src().contract; }

void sim_usbc_source_on_vbus(std::function<void(uint32_t, uint32_t)> callback) { src().on_vbus = std::move(callback); }

std::vector<std::string> sim_usbc_source_take_log() {
    std::vector<std::string> out;
    out.swap(src().log);
    return out;
}

// Counts resets from both sides and keeps counting across plug-ins; only sim_usbc_source_reset
// returns it to zero.
uint32_t sim_usbc_source_hard_resets() { return src().hard_resets; }

std::vector<uint32_t> sim_usbc_source_last_sink_capabilities() { return src().sink_caps; }
