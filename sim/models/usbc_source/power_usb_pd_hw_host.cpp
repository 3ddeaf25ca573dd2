// The virtual device's power board (the charger on I2C1 and its interrupt
// line, the USB-C source on the CC lines) and the USB PD sink's UCPD1 side
// on it.
//
// Method: the sink meets the source model at message level; what the UCPD interrupt does on the device happens here in the
// poster's context: packets from the source are posted to the sink's queue
// (without waiting; dropped when it is full) and acknowledged with GoodCRC
// at once; a kernel timer runs the source's own timers every 5 ms while a
// source is attached.
#include <algorithm>

#include "applications/services/power/power_service/power_usb_pd.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/message_queue.h"
#include "lib/opal/core/timer.h"
#include "sim/models/bq25798/sim_bq25798.h"
#include "sim/models/buses/sim_i2c.h"
#include "sim/models/mcu/sim_gpio.h"
#include "sim/models/usbc_source/sim_power_board.h"
#include "sim/models/usbc_source/sim_usbc_source.h"

#include <sstream>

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

// The run API, when the program has one.
__attribute__((weak)) void sim_device_add_boot_hook(void (*hook)(void* context), void* context);

namespace {

constexpr uint32_t kPortC = 2;
constexpr uint32_t kIrqPin = 6;
constexpr uint8_t kChargerAddress7 = 0x6B;

SimUsbcProfile g_profile = SimUsbcProfile::None;

const SimI2cDeviceOps kChargerOps = {
    .start = [](void*, bool read) { return sim_bq25798_i2c_start(read); },
    .write = [](void*, uint8_t byte) { return sim_bq25798_i2c_write(byte); },
    .read = [](void*) { return sim_bq25798_i2c_read(); },
    .stop = [](void*) { sim_bq25798_i2c_stop(); },
};

void board_boot(void*) {
    sim_bq25798_reset();
    sim_i2c_add_device(kChargerAddress7, &kChargerOps, nullptr);
    sim_gpio_drive(kPortC, kIrqPin, true); // the line's pull-up
    sim_bq25798_set_irq_line([](bool level) { sim_gpio_drive(kPortC, kIrqPin, level); });
    sim_usbc_source_reset();
    sim_usbc_source_on_vbus([](uint32_t mv, uint32_t ma) { sim_bq25798_set_vbus(mv, ma); });
    sim_usbc_source_set_profile(g_profile, 1, 0);
}

[[maybe_unused]] const bool registered = [] {
    if(sim_device_add_boot_hook) sim_device_add_boot_hook(board_boot, nullptr);
    return true;
}();

} // namespace

bool sim_power_board_set_scenario(const std::string& names) {
    SimBq25798Scenario s = sim_bq25798_scenario();
    SimUsbcProfile profile = g_profile;
    std::stringstream in(names);
    std::string name;
    while(std::getline(in, name, ',')) {
        if(name == "no-source") profile = SimUsbcProfile::None;
        else if(name == "5v") profile = SimUsbcProfile::FiveVoltOnly;
        else if(name == "9v-pps") profile = SimUsbcProfile::NineVoltAndPps;
        else if(name == "no-battery") s.battery_present = false;
        else if(name == "full-battery") {
            s.battery_mv = 4200;
            s.chg_stat = 7;
        } else if(name == "charger-silent") s.answers = false;
        else return false;
    }
    g_profile = profile;
    sim_bq25798_set_scenario(s);
    return true;
}
