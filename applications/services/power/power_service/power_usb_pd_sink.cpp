// The USB PD sink's protocol engine.
#include "power_usb_pd_sink.h"

#include <string.h>

#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"

namespace {

constexpr const char* kTag = "UsbPD";
// Level the sink falls back to without a contract, and the first one it requests from new
// capabilities.
constexpr uint32_t kSafeVoltageMv = 5000;
// Hard resets in a row after which the sink stops negotiating.
constexpr uint8_t kHardResetLimit = 2;

// `tx_msg_id` is read but not advanced here; the GoodCRC that comes back does that in
// parse_control. The packet lives on this stack frame, so the port must be done with it or have
// copied it when transmit returns.
void send(PdSink* s, uint8_t type, const uint32_t* objects, uint8_t count) {
    uint8_t packet[kPdPacketMax];
    size_t n = pd_packet_build(packet, pd_header_make_sink(type, s->src_rev_id, s->tx_msg_id, count), objects, count);
    s->port->transmit(s->context, packet, n);
}

// Not_Supported from PD 3.0 on; older sources only know Reject.
void send_not_supported(PdSink* s) {
    send(s, s->src_rev_id >= PdRevision30 ? PdControlNotSupported : PdControlReject, nullptr, 0);
}

void report(PdSink* s, uint32_t voltage, uint32_t current) { s->port->report(s->context, voltage, current); }

// Forgets the capabilities and reports 5 V at the Type-C current.
void enter_type_c_current(PdSink* s, uint32_t passive) {
    s->port->lock(s->context);
    s->caps.cc_line = s->cc_line;
    s->caps.passive_mode_current = passive;
    // With no entries counted, pd_select_request finds nothing, so requests fail until the source
    // sends capabilities again.
    s->caps.cap_number = 0;
    s->caps.cap_id_current = 0;
    s->port->unlock(s->context);
    // Reported after the unlock, so the lock is held only for the field writes.
    report(s, kSafeVoltageMv, passive);
}

void line_change(PdSink* s) {
    s->port->select_line(s->context, s->cc_line);
    uint32_t passive = 500;
    if (s->cc_line != 0) {
        s->tx_msg_id = 0;
        s->src_rev_id = PdRevision30;
        passive = pd_level_current(s->cc_line_level);
    }
    s->passive = false;
    enter_type_c_current(s, passive);
}

void line_from_levels(uint8_t cc1, uint8_t cc2, uint8_t* line, uint8_t* level) {
    if (cc1 == 0 && cc2 != 0) {
        *line = 2;
        *level = cc2;
    } else if (cc1 != 0 && cc2 == 0) {
        *line = 1;
        *level = cc1;
    } else {
        *line = 0; // none, or both: no valid attachment
        *level = 0;
    }
}

bool send_request(PdSink* s, uint32_t voltage, uint32_t current) {
    PdRequestChoice choice{};
    s->port->lock(s->context);
    bool found = pd_select_request(&s->caps, voltage, current, &choice);
    s->port->unlock(s->context);
    if (!found) return false;
    s->req_voltage = choice.voltage;
    s->req_current = choice.current;
    s->req_cap_id = choice.pdo_id;
    uint32_t object;
    if (choice.is_fixed) {
        OPAL_LOG_D(kTag, "Request fixed cap %u", (unsigned)choice.pdo_id);
        s->port->keep_alive_stop(s->context);
        s->pps_keep_alive = false;
        object = pd_request_fixed_encode(choice.pdo_id, choice.current);
        send(s, PdDataRequest, &object, 1);
    } else {
        OPAL_LOG_D(kTag, "Request PPS cap %u", (unsigned)choice.pdo_id);
        object = pd_request_pps_encode(choice.pdo_id, choice.voltage, choice.current);
        send(s, PdDataRequest, &object, 1);
        s->port->keep_alive_start(s->context);
    }
    return true;
}

// Turns the receiver off but leaves `cc_line` set, so CC events for the same line change nothing
// and only another line state ends passive mode. At level 2 it reports 5000 mV and 1500 mA.
void fallback(PdSink* s) {
    s->port->select_line(s->context, 0);
    uint32_t passive = pd_level_current(s->cc_line_level);
    s->passive = true;
    enter_type_c_current(s, passive);
}

void parse_control(PdSink* s, const PdHeaderSop0& h) {
    switch (h.msg_type) {
    case PdControlGoodCrc: s->tx_msg_id = (uint8_t)((s->tx_msg_id + 1) % 8); break;
    case PdControlAccept:
        s->port->lock(s->context);
        s->caps.cap_id_current = s->req_cap_id;
        s->port->unlock(s->context);
        break;
    case PdControlPsRdy:
        if (s->pps_keep_alive)
            s->pps_keep_alive = false; // a refreshed PPS contract is nothing new
        else
            report(s, s->req_voltage, s->req_current);
        break;
    case PdControlGetSinkCap: {
        const uint32_t pdos[2] = {kPdSinkPdo5V, kPdSinkPdo9V};
        send(s, PdDataSinkCapabilities, pdos, 2);
        break;
    }
    case PdControlReject:
    case 12: // Wait
        // The source keeps the contract it had; so does the sink.
        s->pps_keep_alive = false;
        OPAL_LOG_W(kTag, "Request refused (%u)", (unsigned)h.msg_type);
        break;
    case PdControlPing:
    case PdControlNotSupported:
        // Nothing is owed for these; answering Not_Supported with Not_Supported
        // would bounce between the two ends.
        break;
    case PdControlSoftReset:
        // The protocol layer restarts its message counters and accepts; the
        // source then sends its capabilities again.
        s->tx_msg_id = 0;
        send(s, PdControlAccept, nullptr, 0);
        break;
    default:
        send_not_supported(s);
        OPAL_LOG_W(kTag, "Unsupported control msg %u", (unsigned)h.msg_type);
        break;
    }
}

void parse_sop0(PdSink* s, const uint8_t* data, size_t size) {
    PdHeaderSop0 h{};
    PdPacketCheck check = pd_packet_check(data, size, &h);
    if (check != PdPacketOk) {
        OPAL_LOG_W(kTag, "Malformed msg (%u bytes)", (unsigned)size);
        return;
    }
    if (h.power_role != 1 || h.data_role != 1) return;
    if (h.extended) {
        send_not_supported(s);
        OPAL_LOG_W(kTag, "Unsupported ext msg %u", (unsigned)h.msg_type);
        return;
    }
    if (h.nb_objects == 0) {
        parse_control(s, h);
        return;
    }
    if (h.msg_type == PdDataSourceCapabilities) {
        uint32_t pdos[kPdObjectsMax];
        for (size_t i = 0; i < h.nb_objects; i++) pdos[i] = pd_packet_object(data, i);
        s->port->lock(s->context);
        bool any = pd_msg_parse_capabilities(&s->caps, pdos, h.nb_objects);
        s->port->unlock(s->context);
        // Requested at once on this thread: a post to the sink's own queue
        // could wait for the very thread that has to empty it.
        if (any) send_request(s, kSafeVoltageMv, 0);
        return;
    }
    send_not_supported(s);
    OPAL_LOG_W(kTag, "Unsupported data msg %u", (unsigned)h.msg_type);
}

} // namespace

uint32_t pd_level_current(uint8_t level) {
    if (level == PdCClineLevel1500ma) return 1500;
    if (level == PdCClineLevel3000ma) return 3000;
    return 500;
}

// Clears all state without taking the lock, so it has to run before events or other threads reach
// the sink.
void pd_sink_init(PdSink* sink, const PdSinkPort* port, void* context) {
    opal_check(sink && port);
    memset(sink, 0, sizeof(*sink));
    sink->port = port;
    sink->context = context;
    sink->src_rev_id = PdRevision30;
}

bool pd_sink_ack(PdSink* sink, uint8_t ord_set, const uint8_t* data, size_t size, uint8_t* reply) {
    opal_check(sink && reply);
    PdHeaderSop0 h{};
    if (pd_packet_check(data, size, &h) != PdPacketOk || !pd_is_ack_required(ord_set, &h)) return false;
    sink->src_rev_id = h.revision;
    pd_packet_build(reply, pd_header_make_sink(PdControlGoodCrc, h.revision, h.msg_id, 0), nullptr, 0);
    return true;
}

// Only a 5 V contract asks for more, so the report of a 9 V one gives 0 and the upgrade does not
// repeat. 5000 mV with three capabilities gives 9000; with one it gives 0.
uint32_t pd_upgrade_voltage(uint32_t contract_mv, size_t cap_number) {
    return contract_mv == kSafeVoltageMv && cap_number > 1 ? 9000 : 0;
}

void pd_sink_get_capabilities(PdSink* sink, PowerUsbPdCapability* out) {
    opal_check(sink && out);
    // Copying the whole record under one lock keeps the entry count and the entries from the same
    // message.
    sink->port->lock(sink->context);
    *out = sink->caps;
    sink->port->unlock(sink->context);
}

void pd_sink_handle(PdSink* s, const PdMessage* m) {
    opal_check(s && m);
    switch (m->event) {
    case PdEventIdCCState: {
        uint8_t line = 0, level = 0;
        line_from_levels(m->cc.cc1, m->cc.cc2, &line, &level);
        if (line == s->cc_line) break;
        s->cc_line = line;
        s->cc_line_level = level;
        OPAL_LOG_D(kTag, "CC change line:%u level:%u", (unsigned)line, (unsigned)level);
        s->pps_keep_alive = false;
        s->hrst_count = 0;
        s->req_voltage = kSafeVoltageMv;
        s->req_current = 0;
        s->port->keep_alive_stop(s->context);
        line_change(s);
        if (line != 0) s->port->receiver_enable(s->context, true);
        break;
    }
    case PdEventIdRxDone:
        if (s->cc_line == 0 || s->passive) break;
        if (m->rx.ord_set_type != PdOrderedSetSop) {
            OPAL_LOG_W(kTag, "Unknown Ordered Set type %u", (unsigned)m->rx.ord_set_type);
            break;
        }
        parse_sop0(s, m->rx.data, m->rx.size <= kPdPacketMax ? m->rx.size : kPdPacketMax);
        break;
    case PdEventIdRxError: OPAL_LOG_W(kTag, "Rx error"); break;
    case PdEventIdHrst:
        s->req_voltage = kSafeVoltageMv;
        s->req_current = 0;
        s->pps_keep_alive = false;
        s->port->keep_alive_stop(s->context);
        s->port->lock(s->context);
        s->caps.cap_id_current = 0;
        s->port->unlock(s->context);
        s->tx_msg_id = 0; // a hard reset restarts the message counters
        OPAL_LOG_W(kTag, "HRST");
        if (++s->hrst_count > kHardResetLimit) {
            s->hrst_count = 0;
            fallback(s);
            OPAL_LOG_W(kTag, "Fallback to passive mode");
        }
        break;
    case PdEventIdCCPoll: s->port->cc_detectors(s->context, true); break;
    case PdEventIdStart: {
        opal_check(!s->started);
        s->port->init(s->context);
        uint8_t cc1 = 0, cc2 = 0, line = 0, level = 0;
        s->port->read_cc(s->context, &cc1, &cc2);
        line_from_levels(cc1, cc2, &line, &level);
        s->cc_line = line;
        s->cc_line_level = level;
        line_change(s);
        if (line != 0) {
            // A source already in a contract starts over from 5 V and sends
            // its capabilities again.
            s->port->send_hard_reset(s->context);
            s->port->receiver_enable(s->context, true);
        }
        s->port->cc_detectors(s->context, false);
        s->port->cc_poll_start(s->context);
        s->req_voltage = kSafeVoltageMv;
        s->req_current = 0;
        s->started = true;
        break;
    }
    case PdEventIdRequest: send_request(s, m->request.voltage_mv, m->request.current_ma); break;
    case PdEventIdPpsKeepAlive:
        s->pps_keep_alive = true;
        if (!send_request(s, s->req_voltage, s->req_current)) s->pps_keep_alive = false;
        break;
    default: opal_check(false);
    }
}
