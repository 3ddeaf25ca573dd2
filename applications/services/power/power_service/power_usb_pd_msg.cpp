// USB Power Delivery message framing and the sink's request policy.
#include "power_usb_pd_msg.h"

#include "lib/opal/core/check.h"

namespace {

// Source PDO kinds (bits 30-31) and augmented kinds (bits 28-29).
constexpr uint32_t kPdoTypeFixed = 0;
constexpr uint32_t kPdoTypeAugmented = 3;
constexpr uint32_t kApdoTypePps = 0;

// Sources may advertise more than a plain Type-C cable carries; without an
// identified 5 A cable the sink never asks for more than 3 A.
constexpr uint32_t kCurrentCapMa = 3000;

constexpr uint32_t bits(uint32_t value, unsigned low, unsigned count) { return (value >> low) & ((1u << count) - 1u); }

// Request flags shared by fixed and PPS requests.
constexpr uint32_t kRequestNoUsbSuspend = 1u << 24;
constexpr uint32_t kRequestUsbDataSupport = 1u << 25;

} // namespace

PdHeaderSop0 pd_header_decode(uint16_t raw) {
    PdHeaderSop0 h{};
    h.msg_type = (uint8_t)bits(raw, 0, 5);
    h.data_role = (uint8_t)bits(raw, 5, 1);
    h.revision = (uint8_t)bits(raw, 6, 2);
    h.power_role = (uint8_t)bits(raw, 8, 1);
    h.msg_id = (uint8_t)bits(raw, 9, 3);
    h.nb_objects = (uint8_t)bits(raw, 12, 3);
    h.extended = bits(raw, 15, 1) != 0;
    return h;
}

uint16_t pd_header_encode(const PdHeaderSop0* h) {
    opal_check(h);
    uint32_t raw = (h->msg_type & 0x1Fu) | ((h->data_role & 1u) << 5) | ((h->revision & 3u) << 6) |
                   ((h->power_role & 1u) << 8) | ((h->msg_id & 7u) << 9) | ((h->nb_objects & 7u) << 12) |
                   ((h->extended ? 1u : 0u) << 15);
    return (uint16_t)raw;
}

// Both roles and the extended bit stay 0 from the initializer. A Request (type 2) at revision 2
// with id 3 and one object gives 0x1682.
uint16_t pd_header_make_sink(uint8_t msg_type, uint8_t revision, uint8_t msg_id, uint8_t nb_objects) {
    PdHeaderSop0 h{};
    h.msg_type = msg_type;
    h.revision = revision;
    h.msg_id = msg_id;
    h.nb_objects = nb_objects;
    return pd_header_encode(&h);
}

PdPacketCheck pd_packet_check(const uint8_t* data, size_t size, PdHeaderSop0* header) {
    opal_check((data || size == 0) && header);
    if (size < kPdHeaderSize) return PdPacketTooShort;
    *header = pd_header_decode((uint16_t)(data[0] | (data[1] << 8)));
    if (size < kPdHeaderSize + (size_t)header->nb_objects * kPdObjectSize) return PdPacketObjectsMissing;
    return PdPacketOk;
}

// The index is checked against seven, not against the packet, so callers must stay below the
// header's nb_objects. Object 1 occupies bytes 6 to 9; assembling single bytes avoids an unaligned
// read.
uint32_t pd_packet_object(const uint8_t* data, size_t index) {
    opal_check(data && index < kPdObjectsMax);
    const uint8_t* p = data + kPdHeaderSize + index * kPdObjectSize;
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

bool pd_is_ack_required(uint8_t ord_set, const PdHeaderSop0* h) {
    opal_check(h);
    if (ord_set != PdOrderedSetSop || h->data_role != 1) return false;
    if (h->nb_objects == 0) return h->msg_type >= 2 && h->msg_type <= 24;
    return (h->msg_type >= 1 && h->msg_type <= 12) || h->msg_type == 15;
}

bool pd_msg_parse_capabilities(PowerUsbPdCapability* caps, const uint32_t* pdos, size_t count) {
    opal_check(caps && (pdos || count == 0));
    if (count > kPdObjectsMax) count = kPdObjectsMax;
    size_t kept = 0;
    for (size_t i = 0; i < count; i++) {
        uint32_t pdo = pdos[i];
        PowerUsbPdCapabilityEntry entry{};
        uint32_t type = bits(pdo, 30, 2);
        if (type == kPdoTypeFixed) {
            uint32_t current = bits(pdo, 0, 10);
            entry.voltage_max = bits(pdo, 10, 10) * 50;
            entry.voltage_min = entry.voltage_max;
            entry.current_max = current > 300 ? kCurrentCapMa : current * 10;
            entry.is_fixed = true;
        } else if (type == kPdoTypeAugmented && bits(pdo, 28, 2) == kApdoTypePps) {
            uint32_t current = bits(pdo, 0, 7);
            entry.voltage_min = bits(pdo, 8, 8) * 100;
            entry.voltage_max = bits(pdo, 17, 8) * 100;
            entry.current_max = current > 60 ? kCurrentCapMa : current * 50;
            entry.is_fixed = false;
        } else {
            continue; // battery, variable or another augmented kind
        }
        entry.pdo_id = (uint8_t)(i + 1);
        caps->cap[kept++] = entry;
    }
    for (size_t i = kept; i < kPdCapabilitiesMax; i++) caps->cap[i] = PowerUsbPdCapabilityEntry{};
    caps->cap_number = kept;
    return kept > 0;
}

bool pd_select_request(
    const PowerUsbPdCapability* caps, uint32_t voltage_mv, uint32_t current_ma, PdRequestChoice* choice) {
    opal_check(caps && choice);
    size_t n = caps->cap_number < kPdCapabilitiesMax ? caps->cap_number : kPdCapabilitiesMax;
    const PowerUsbPdCapabilityEntry* found = nullptr;
    for (size_t i = 0; i < n; i++) {
        const PowerUsbPdCapabilityEntry& e = caps->cap[i];
        if (e.is_fixed && e.voltage_max == voltage_mv && e.current_max >= current_ma) found = &e;
    }
    if (!found) {
        for (size_t i = 0; i < n; i++) {
            const PowerUsbPdCapabilityEntry& e = caps->cap[i];
            if (!e.is_fixed && e.voltage_min <= voltage_mv && voltage_mv <= e.voltage_max &&
                e.current_max >= current_ma)
                found = &e;
        }
    }
    if (!found) return false;
    choice->pdo_id = found->pdo_id;
    choice->is_fixed = found->is_fixed;
    choice->voltage = voltage_mv;
    choice->current = current_ma == 0 ? found->current_max : current_ma;
    return true;
}

// The same current fills both fields, bits 0-9 and 10-19, rounded down to 10 mA. Position 1 at
// 3000 mA gives 300 units and the object 0x1304B12C.
uint32_t pd_request_fixed_encode(uint8_t pdo_id, uint32_t current_ma) {
    uint32_t units = (current_ma / 10) & 0x3FFu;
    return units | (units << 10) | kRequestNoUsbSuspend | kRequestUsbDataSupport | ((uint32_t)(pdo_id & 0xFu) << 28);
}

uint32_t pd_request_pps_encode(uint8_t pdo_id, uint32_t voltage_mv, uint32_t current_ma) {
    return ((current_ma / 50) & 0x7Fu) | (((voltage_mv / 20) & 0xFFFu) << 9) | kRequestNoUsbSuspend |
           kRequestUsbDataSupport | ((uint32_t)(pdo_id & 0xFu) << 28);
}

size_t pd_packet_build(uint8_t* out, uint16_t header, const uint32_t* objects, size_t nb_objects) {
    opal_check(out && nb_objects <= kPdObjectsMax && (objects || nb_objects == 0));
    out[0] = (uint8_t)header;
    out[1] = (uint8_t)(header >> 8);
    for (size_t i = 0; i < nb_objects; i++) {
        uint8_t* p = out + kPdHeaderSize + i * kPdObjectSize;
        p[0] = (uint8_t)objects[i];
        p[1] = (uint8_t)(objects[i] >> 8);
        p[2] = (uint8_t)(objects[i] >> 16);
        p[3] = (uint8_t)(objects[i] >> 24);
    }
    return kPdHeaderSize + nb_objects * kPdObjectSize;
}
