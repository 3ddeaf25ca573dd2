// USB Power Delivery message framing and the sink's request policy.
//
// Plain functions over bytes and the capability record: no hardware, no
// locking (the sink holds `cap_mutex` around the calls that touch `caps`).
// Every field layout here is the one on the CC wire: headers and data objects
// are little-endian, the header first.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Largest packet the receiver keeps: header plus seven data objects, 30 bytes,
// rounded up to the reception buffer.
constexpr size_t kPdPacketMax = 32;
constexpr size_t kPdHeaderSize = 2;
constexpr size_t kPdObjectSize = 4;
constexpr size_t kPdObjectsMax = 7;
constexpr size_t kPdCapabilitiesMax = 7;

// Ordered sets, as the receiver reports their type.
typedef enum : uint8_t {
    PdOrderedSetSop = 0,
    PdOrderedSetSop1 = 1,
    PdOrderedSetSop2 = 2,
    PdOrderedSetSop1Debug = 3,
    PdOrderedSetSop2Debug = 4,
    PdOrderedSetCableReset = 5,
    PdOrderedSetSopExt1 = 6,
    PdOrderedSetSopExt2 = 7,
} PdOrderedSet;

// Control messages (no data objects).
typedef enum : uint8_t {
    PdControlGoodCrc = 1,
    PdControlGotoMin = 2,
    PdControlAccept = 3,
    PdControlReject = 4,
    PdControlPing = 5,
    PdControlPsRdy = 6,
    PdControlGetSourceCap = 7,
    PdControlGetSinkCap = 8,
    PdControlSoftReset = 13,
    PdControlNotSupported = 16,
} PdControlType;

// Data messages.
typedef enum : uint8_t {
    PdDataSourceCapabilities = 1,
    PdDataRequest = 2,
    PdDataSinkCapabilities = 4,
} PdDataType;

typedef enum : uint8_t {
    PdRevision10 = 0,
    PdRevision20 = 1,
    PdRevision30 = 2,
} PdRevision;

// The 16-bit SOP message header, decoded.
typedef struct {
    uint8_t msg_type;   // bits 0-4
    uint8_t data_role;  // bit 5: 0 UFP, 1 DFP
    uint8_t revision;   // bits 6-7
    uint8_t power_role; // bit 8: 0 sink, 1 source
    uint8_t msg_id;     // bits 9-11
    uint8_t nb_objects; // bits 12-14; 0 is a control message
    bool extended;      // bit 15
} PdHeaderSop0;

// One capability of the source as the sink keeps it.
typedef struct {
    uint32_t voltage_min; // mV; equal to voltage_max for a fixed supply
    uint32_t voltage_max; // mV
    uint32_t current_max; // mA, at most 3000
    uint8_t pdo_id;       // 1-based position of the PDO in the source's message
    bool is_fixed;
} PowerUsbPdCapabilityEntry;

typedef struct {
    uint32_t passive_mode_current; // mA, from the Type-C level
    size_t cap_number;
    uint8_t cc_line;        // 0 detached, 1 CC1, 2 CC2
    uint8_t cap_id_current; // PDO position of the accepted request, 0 if none
    PowerUsbPdCapabilityEntry cap[kPdCapabilitiesMax];
} PowerUsbPdCapability;
static_assert(sizeof(size_t) != 4 || sizeof(PowerUsbPdCapability) == 124);

// The capability a request goes to.
typedef struct {
    uint8_t pdo_id;
    bool is_fixed;
    uint32_t voltage; // mV
    uint32_t current; // mA; the entry's maximum when asked for 0
} PdRequestChoice;

// What a received packet turned out to be.
typedef enum : uint8_t {
    PdPacketOk = 0,
    PdPacketTooShort = 1,       // fewer bytes than a header
    PdPacketObjectsMissing = 2, // the header counts more objects than arrived
} PdPacketCheck;

PdHeaderSop0 pd_header_decode(uint16_t raw);
uint16_t pd_header_encode(const PdHeaderSop0* header);
// A header as this sink sends it: data role UFP, power role sink.
uint16_t pd_header_make_sink(uint8_t msg_type, uint8_t revision, uint8_t msg_id, uint8_t nb_objects);

// Decodes the header of `size` received bytes and checks that the data
// objects the header counts are all there (an extended message counts its
// data blocks the same way).
// Results: PdPacketOk, PdPacketTooShort, PdPacketObjectsMissing.
PdPacketCheck pd_packet_check(const uint8_t* data, size_t size, PdHeaderSop0* header);
// Data object `index` of a checked packet.
uint32_t pd_packet_object(const uint8_t* data, size_t index);

// Whether a received packet needs a GoodCRC: SOP packets from a DFP, control
// messages of types 2 to 24, data messages of types 1 to 12 and 15.
bool pd_is_ack_required(uint8_t ord_set, const PdHeaderSop0* header);

// Rebuilds `caps->cap` from the source's PDOs (at most seven are read): fixed
// supplies and PPS APDOs are kept, other kinds skipped; currents above 3 A are
// recorded as 3000 mA. False when nothing was kept. Leaves the other fields
// of `caps` alone.
bool pd_msg_parse_capabilities(PowerUsbPdCapability* caps, const uint32_t* pdos, size_t count);

// Picks the capability for a request: the last fixed entry at exactly
// `voltage_mv` with at least `current_ma`, otherwise the last PPS entry whose
// range holds the voltage with at least that current. False when none fits.
bool pd_select_request(
    const PowerUsbPdCapability* caps, uint32_t voltage_mv, uint32_t current_ma, PdRequestChoice* choice);

// Request data objects.
uint32_t pd_request_fixed_encode(uint8_t pdo_id, uint32_t current_ma);
uint32_t pd_request_pps_encode(uint8_t pdo_id, uint32_t voltage_mv, uint32_t current_ma);

// The sink's two capabilities: fixed 5 V and 9 V at 3 A, USB communications capable.
constexpr uint32_t kPdSinkPdo5V = 0x0401912C;
constexpr uint32_t kPdSinkPdo9V = 0x0402D12C;

// Writes a packet of `nb_objects` objects; returns its length in bytes.
// `out` has room for kPdPacketMax bytes.
size_t pd_packet_build(uint8_t* out, uint16_t header, const uint32_t* objects, size_t nb_objects);
