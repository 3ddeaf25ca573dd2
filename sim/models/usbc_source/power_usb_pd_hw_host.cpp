// The USB PD sink's UCPD1 side on the virtual device: the CC lines and the
// packets of the USB-C source model, at message level.
//
// Method: what the UCPD interrupt does on the device happens here in the
// poster's context: packets from the source are posted to the sink's queue
// (without waiting; dropped when it is full) and acknowledged with GoodCRC
// at once; a kernel timer runs the source's own timers every 5 ms while a
// source is attached.
#include <algorithm>

#include "applications/services/power/power_service/power_usb_pd.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/message_queue.h"
#include "lib/opal/core/timer.h"
#include "sim/models/usbc_source/sim_usbc_source.h"

namespace {

constexpr uint32_t kSourceTickMs = 5;

struct Port {
    OpalMessageQueue* queue = nullptr;
    PdSink* sink = nullptr;
    OpalTimer* timer = nullptr;
    bool detectors = false;
    uint8_t line = 0;
    uint8_t cc_last = 0;
};

Port& port() {
    static Port p;
    return p;
}

void post(const PdMessage& m) { opal_message_queue_put(port().queue, &m, 0); }

void deliver(const std::vector<SimUsbcOutput>& outputs) {
    Port& p = port();
    for(const SimUsbcOutput& o : outputs) {
        PdMessage m{};
        if(o.hard_reset) {
            m.event = PdEventIdHrst;
            post(m);
            continue;
        }
        if(p.line == 0) continue; // receiver off
        m.event = PdEventIdRxDone;
        m.rx.ord_set_type = PdOrderedSetSop;
        m.rx.size = (uint8_t)std::min(o.packet.size(), kPdPacketMax);
        std::copy(o.packet.begin(), o.packet.begin() + m.rx.size, m.rx.data);
        if(opal_message_queue_put(p.queue, &m, 0) != OpalStatusOk) continue;
        uint8_t reply[kPdPacketMax];
        if(pd_sink_ack(p.sink, PdOrderedSetSop, m.rx.data, m.rx.size, reply))
            deliver(sim_usbc_source_receive(reply, 2, opal_get_tick()));
    }
}

// The Type-C comparators: an event when the levels change while enabled.
void sample_cc() {
    Port& p = port();
    if(!p.detectors) return;
    uint8_t cc1 = 0, cc2 = 0;
    sim_usbc_source_cc_levels(&cc1, &cc2);
    uint8_t cc = (uint8_t)(cc1 * 4 + cc2);
    p.detectors = false;
    // A source plugged in later starts its timers too.
    if(cc && p.timer && !opal_timer_is_running(p.timer)) opal_timer_start(p.timer, kSourceTickMs);
    if(cc == p.cc_last) return;
    p.cc_last = cc;
    PdMessage m{};
    m.event = PdEventIdCCState;
    m.cc.cc1 = cc1;
    m.cc.cc2 = cc2;
    post(m);
}

void source_tick(void*) {
    deliver(sim_usbc_source_poll(opal_get_tick()));
    sample_cc();
}

const PowerUsbPdHw kHw = {
    .attach =
        [](OpalMessageQueue* queue, PdSink* sink) {
            port() = Port{};
            port().queue = queue;
            port().sink = sink;
        },
    .init =
        [] {
            Port& p = port();
            if(!p.timer) p.timer = opal_timer_alloc(source_tick, OpalTimerTypePeriodic, nullptr);
            uint8_t cc1 = 0, cc2 = 0;
            sim_usbc_source_cc_levels(&cc1, &cc2);
            // Only an attached source keeps the virtual clock busy.
            if(cc1 || cc2) opal_timer_start(p.timer, kSourceTickMs);
        },
    .read_cc =
        [](uint8_t* cc1, uint8_t* cc2) {
            sim_usbc_source_cc_levels(cc1, cc2);
            port().cc_last = (uint8_t)(*cc1 * 4 + *cc2);
        },
    .cc_detectors =
        [](bool on) {
            port().detectors = on;
            if(on) sample_cc();
        },
    .select_line = [](uint8_t line) { port().line = line; },
    .receiver_enable = [](bool) {},
    .transmit =
        [](const uint8_t* packet, size_t size) { deliver(sim_usbc_source_receive(packet, size, opal_get_tick())); },
    .send_hard_reset = [] { sim_usbc_source_hard_reset(opal_get_tick()); },
};

} // namespace

const PowerUsbPdHw* power_usb_pd_hw(void) { return &kHw; }
