// The USB PD sink's protocol engine: attach and Type-C level, hard resets,
// capability requests, PPS keep-alive, the answers a sink owes its source,
// and the fall-back to Type-C current.
//
// Rule: every event is handled on the power service's thread, one at a time
// (the interrupt and the timers only post them). The engine reaches the UCPD
// port, its timers and the power service through the port table; the port
// calls may not call back into the engine.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "power_usb_pd_msg.h"

typedef enum : uint8_t {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
} PdEventId;

typedef enum : uint8_t {
    PdCClineLevelNC = 0,
    PdCClineLevelUsb500ma = 1,
    PdCClineLevel1500ma = 2,
    PdCClineLevel3000ma = 3,
} PdCClineLevel;

// One event of the sink's queue (40 bytes).
typedef struct {
    PdEventId event;
    union {
        struct {
            uint8_t cc1;
            uint8_t cc2;
        } cc;
        struct {
            uint8_t ord_set_type;
            uint8_t size; // bytes received, without the CRC
            uint8_t data[kPdPacketMax];
        } rx;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } request;
    };
} PdMessage;
static_assert(sizeof(PdMessage) <= 40);

// What the engine needs of the hardware, its timers and the power service.
typedef struct {
    // UCPD set-up at start, and the two CC levels as the comparators see them.
    void (*init)(void* context);
    void (*read_cc)(void* context, uint8_t* cc1, uint8_t* cc2);
    // Both CC detectors on or off (off between CC polls).
    void (*cc_detectors)(void* context, bool enable);
    // Line 0: receiver off, message interrupts off; 1 or 2: PHY on that line,
    // reception armed.
    void (*select_line)(void* context, uint8_t line);
    void (*receiver_enable)(void* context, bool enable);
    // Sends a packet (waits for the transmitter to be idle) or a hard reset.
    void (*transmit)(void* context, const uint8_t* packet, size_t size);
    void (*send_hard_reset)(void* context);
    void (*cc_poll_start)(void* context);
    void (*keep_alive_start)(void* context);
    void (*keep_alive_stop)(void* context);
    // The contract now in force.
    void (*report)(void* context, uint32_t voltage_mv, uint32_t current_ma);
    // Guards `caps` against readers on other threads.
    void (*lock)(void* context);
    void (*unlock)(void* context);
} PdSinkPort;

// Protocol state. `caps` is shared with other threads under the port lock.
typedef struct {
    const PdSinkPort* port;
    void* context;
    PowerUsbPdCapability caps;
    uint8_t req_cap_id;
    uint32_t req_voltage; // mV
    uint32_t req_current; // mA
    uint8_t cc_line;      // 0 detached, 1 CC1, 2 CC2
    uint8_t cc_line_level;
    uint8_t tx_msg_id;  // 0..7
    uint8_t src_rev_id; // revision used in headers
    uint8_t hrst_count;
    bool started;
    bool pps_keep_alive; // the request in flight refreshes a PPS contract
    bool passive;        // negotiation given up until the line changes
} PdSink;

void pd_sink_init(PdSink* sink, const PdSinkPort* port, void* context);
// Handles one event. Start twice is a failed check.
void pd_sink_handle(PdSink* sink, const PdMessage* message);
// The interrupt's half: whether a received packet needs a GoodCRC, and if so
// the GoodCRC packet (2 bytes) in `reply`; also takes the revision the
// source speaks. Never reads past `size` bytes.
bool pd_sink_ack(PdSink* sink, uint8_t ord_set, const uint8_t* data, size_t size, uint8_t* reply);
// The power service's upgrade rule: the voltage to ask for once a contract
// at `contract_mv` is reported by a source with `cap_number` capabilities,
// or 0 to stay.
uint32_t pd_upgrade_voltage(uint32_t contract_mv, size_t cap_number);
// Copies the capability record under the lock.
void pd_sink_get_capabilities(PdSink* sink, PowerUsbPdCapability* out);

// Type-C current of a CC level: 1500 or 3000 mA, otherwise 500 mA.
uint32_t pd_level_current(uint8_t level);
