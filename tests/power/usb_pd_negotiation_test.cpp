// The sink's protocol engine against the USB-C source model, in virtual
// milliseconds: contracts with each source profile, the PPS keep-alive,
// hard resets and the fall-back to Type-C current, and the answers a sink
// owes. The harness plays the UCPD interrupt (GoodCRC replies), the two
// timers and the power service's upgrade rule.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "applications/services/power/power_service/power_usb_pd_sink.h"
#include "sim/models/mcu/sim_mcu.h"
#include "sim/models/usbc_source/sim_usbc_source.h"

namespace {

using Report = std::pair<uint32_t, uint32_t>;

// Plays everything around the sink in a single thread. Packets and resets from the source, timer
// expiries, CC changes and voltage requests all become messages in one queue, and drain hands them
// to pd_sink_handle in order. What the sink does comes back through kPort, whose callbacks find
// this object through their context pointer and set the timers, line and records here.
struct Harness {
    PdSink sink{};
    uint32_t now = 0;
    std::deque<PdMessage> queue;
    std::vector<Report> reports;
    std::vector<std::vector<uint8_t>> sent; // every packet the sink sent
    std::vector<uint32_t> request_times;
    // Deadline in virtual ms. It fires once and then stays at 0 until the sink calls
    // keep_alive_start again.
    uint32_t keep_alive_at = 0; // 0: stopped
    uint32_t cc_poll_next = 0;  // 0: not started
    // True while the sink has the Type-C detectors armed. run_to disarms them at each look, so the
    // sink must arm them again to hear of a later change.
    bool detectors = false;
    // CC line the sink selected, 0 for none; deliver drops packets while it is 0.
    uint8_t line = 0;
    // False keeps the harness from asking for a higher voltage after a report, so that a test can
    // choose the voltage itself.
    bool upgrade = true;
    // Both CC levels packed as cc1 * 4 + cc2, so 3 and 0 give 12. No pair of two-bit levels
    // reaches 0xFF, so the first armed look counts as a change unless read_cc has run before it.
    uint8_t cc_last = 0xFF;

    static Harness& of(void* c) { return *static_cast<Harness*>(c); }

    // Turns what the source put out into messages for the sink and acknowledges packets on the
    // spot. A GoodCRC can draw the next packet from the source, which is delivered by recursion;
    // because each message is queued before its acknowledgement, the order on the wire is kept.
    void deliver(const std::vector<SimUsbcOutput>& outputs) {
        for (const SimUsbcOutput& o : outputs) {
            PdMessage m{};
            // Comes before the check of the line, so a hard reset reaches the sink even with no
            // line selected.
            if (o.hard_reset) {
                m.event = PdEventIdHrst;
                queue.push_back(m);
                continue;
            }
            if (line == 0) continue; // receiver off
            uint8_t reply[kPdPacketMax];
            m.event = PdEventIdRxDone;
            m.rx.ord_set_type = PdOrderedSetSop;
            m.rx.size = (uint8_t)o.packet.size();
            std::copy(o.packet.begin(), o.packet.end(), m.rx.data);
            queue.push_back(m);
            // The interrupt acknowledges at once.
            if (pd_sink_ack(&sink, PdOrderedSetSop, o.packet.data(), o.packet.size(), reply))
                deliver(sim_usbc_source_receive(reply, 2, now));
        }
    }

    // Queued, not handled at once, because the report callback posts from inside the sink and a
    // direct call would re-enter pd_sink_handle. In the tests here a current of 0 ends in the
    // supply's full 3000 mA.
    void post_request(uint32_t mv, uint32_t ma) {
        PdMessage m{};
        m.event = PdEventIdRequest;
        m.request.voltage_mv = mv;
        m.request.current_ma = ma;
        queue.push_back(m);
    }

    // Handling a message may queue more, such as the source's answer to a transmit. They are
    // handled in the same pass, so a whole exchange can finish within one virtual millisecond.
    void drain() {
        while (!queue.empty()) {
            PdMessage m = queue.front();
            queue.pop_front();
            pd_sink_handle(&sink, &m);
        }
    }

    // Runs the virtual clock to `until` ms.
    void run_to(uint32_t until) {
        // The last millisecond is included, and `now` is set back to it afterwards, so the next
        // call runs it again. A request posted after run_to(1000) is therefore sent at 1000, not
        // 1001. Timers do not fire twice, since each deadline is cleared or moved on when it
        // expires.
        for (; now <= until; now++) {
            deliver(sim_usbc_source_poll(now));
            if (keep_alive_at && now >= keep_alive_at) {
                keep_alive_at = 0;
                PdMessage m{};
                m.event = PdEventIdPpsKeepAlive;
                queue.push_back(m);
            }
            if (cc_poll_next && now >= cc_poll_next) {
                // Unlike the keep-alive, the poll rearms itself and repeats every 500 ms once
                // started.
                cc_poll_next = now + 500;
                PdMessage m{};
                m.event = PdEventIdCCPoll;
                queue.push_back(m);
            }
            if (detectors) {
                // A Type-C event when the levels differ from the last ones seen.
                uint8_t cc1, cc2;
                sim_usbc_source_cc_levels(&cc1, &cc2);
                uint8_t cc = (uint8_t)(cc1 * 4 + cc2);
                // Cleared before drain, so that arming by the sink while it handles the event
                // lasts into the next millisecond.
                detectors = false;
                if (cc != cc_last) {
                    cc_last = cc;
                    PdMessage m{};
                    m.event = PdEventIdCCState;
                    m.cc.cc1 = cc1;
                    m.cc.cc2 = cc2;
                    queue.push_back(m);
                }
            }
            drain();
        }
        now = until;
    }

    void start() {
        PdMessage m{};
        m.event = PdEventIdStart;
        queue.push_back(m);
        drain();
    }

    // The range is half open, so a request on the border of two adjoining ranges is counted once.
    uint32_t requests_between(uint32_t from, uint32_t to) const {
        uint32_t n = 0;
        for (uint32_t t : request_times) n += t >= from && t < to;
        return n;
    }
};

// The sink's hardware as the harness plays it. Locking is empty because everything runs in one
// thread, and receiver_enable is empty because the selected line alone decides whether packets
// arrive.
const PdSinkPort kPort = {
    .init = [](void*) {},
    .read_cc =
        [](void* c, uint8_t* cc1, uint8_t* cc2) {
            sim_usbc_source_cc_levels(cc1, cc2);
            // Levels the sink has read for itself count as seen, so the detectors report only a
            // change after this read.
            Harness::of(c).cc_last = (uint8_t)(*cc1 * 4 + *cc2);
        },
    .cc_detectors = [](void* c, bool on) { Harness::of(c).detectors = on; },
    .select_line = [](void* c, uint8_t line) { Harness::of(c).line = line; },
    .receiver_enable = [](void*, bool) {},
    .transmit =
        [](void* c, const uint8_t* packet, size_t size) {
            Harness& h = Harness::of(c);
            h.sent.emplace_back(packet, packet + size);
            // A Request is type 2 with at least one data object; the mask 0x70 covers the object
            // count in header bits 12 to 14, which is zero in a control message of type 2. PPS
            // refreshes are recorded here too.
            if ((packet[0] & 0x1F) == 2 && (packet[1] & 0x70)) h.request_times.push_back(h.now);
            // The source answers before transmit returns, but its packets only join the queue, so
            // the sink sees them after its current handler ends. GoodCRC replies made in deliver
            // bypass this callback and are not in `sent`.
            h.deliver(sim_usbc_source_receive(packet, size, h.now));
        },
    .send_hard_reset = [](void* c) { sim_usbc_source_hard_reset(Harness::of(c).now); },
    .cc_poll_start = [](void* c) { Harness::of(c).cc_poll_next = Harness::of(c).now + 500; },
    .keep_alive_start = [](void* c) { Harness::of(c).keep_alive_at = Harness::of(c).now + 10000; },
    .keep_alive_stop = [](void* c) { Harness::of(c).keep_alive_at = 0; },
    .report =
        [](void* c, uint32_t mv, uint32_t ma) {
            Harness& h = Harness::of(c);
            h.reports.emplace_back(mv, ma);
            // Uses the capability count held by the sink at the time of the report; a result of 0
            // means there is nothing higher to ask for. The Type-C report at attach comes before
            // any capabilities and so leads to no request.
            uint32_t next = pd_upgrade_voltage(mv, h.sink.caps.cap_number);
            if (h.upgrade && next) h.post_request(next, 0);
        },
    .lock = [](void*) {},
    .unlock = [](void*) {},
};

// Gives each test a reset source and a sink bound to kPort and `h`. The sink keeps working with
// this harness object, so tests replace its contents but not the object. Faults the models collect
// fail the test in TearDown.
class UsbPdNegotiation : public testing::Test {
protected:
    void SetUp() override {
        sim_mcu_collect_faults(true);
        sim_usbc_source_reset();
        pd_sink_init(&h.sink, &kPort, &h);
    }
    void TearDown() override { EXPECT_EQ(sim_mcu_take_faults(), ""); }
    // A PPS contract at 7 V from the 9 V and PPS source, made at 1 s.
    void start_pps_contract() {
        sim_usbc_source_set_profile(SimUsbcProfile::NineVoltAndPps, 1, 0);
        // Set before the start, or the harness would move the contract to 9 V after the 5 V
        // report.
        h.upgrade = false;
        h.start();
        h.run_to(1000);
        // No fixed supply offers 7 V, so the request lands in the PPS range. It goes out at 1000
        // ms, from which the keep-alive times in the tests are counted.
        h.post_request(7000, 0);
        h.run_to(1100);
    }
    Harness h;
};

TEST_F(UsbPdNegotiation, ContractWithEachSourceProfile) {
    struct Case {
        SimUsbcProfile profile;
        uint8_t orientation;
        std::vector<Report> reports;
        uint32_t contract_mv;
    } cases[] = {
        // Type-C current, then 5 V from the PDO, then 9 V on the service's request.
        {SimUsbcProfile::NineVoltAndPps, 1, {{5000, 3000}, {5000, 3000}, {9000, 3000}}, 9000},
        {SimUsbcProfile::NineVoltAndPps, 2, {{5000, 3000}, {5000, 3000}, {9000, 3000}}, 9000},
        // One capability: the 5 V contract stays.
        {SimUsbcProfile::FiveVoltOnly, 1, {{5000, 3000}, {5000, 3000}}, 5000},
        // No PD: the source never answers; Type-C current alone.
        {SimUsbcProfile::TypeCOnly, 1, {{5000, 3000}}, 5000},
        // Nothing attached: 500 mA and no traffic.
        {SimUsbcProfile::None, 1, {{5000, 500}}, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        // Clears the queue, timers and records of the previous case, and with them the sink that
        // SetUp has just initialised, so pd_sink_init has to follow again.
        h = Harness{};
        pd_sink_init(&h.sink, &kPort, &h);
        sim_usbc_source_set_profile(c.profile, c.orientation, 0);
        h.start();
        h.run_to(3000);
        EXPECT_EQ(h.reports, c.reports) << int(c.profile) << " orientation " << int(c.orientation);
        EXPECT_EQ(sim_usbc_source_contract().voltage_mv, c.contract_mv) << int(c.profile);
        EXPECT_EQ(h.sink.cc_line, c.profile == SimUsbcProfile::None ? 0 : c.orientation);
    }
}

TEST_F(UsbPdNegotiation, HardResetRestartsNegotiationFromFiveVolts) {
    sim_usbc_source_set_profile(SimUsbcProfile::NineVoltAndPps, 1, 0);
    h.start();
    h.run_to(2000);
    ASSERT_EQ(sim_usbc_source_contract().voltage_mv, 9000u);
    // The source stops answering for one round: it hard-resets for want of a request.
    sim_usbc_source_set_mute(true);
    sim_usbc_source_hard_reset(h.now); // as after a fault on its side
    // The call above resets only the source's side, as it does when the sink sends the reset, so
    // the sink is told here by hand. It handles the event at the start of the next run_to.
    h.deliver({SimUsbcOutput{true, {}}});
    h.run_to(2800);
    sim_usbc_source_set_mute(false);
    // Leaves only what follows the mute: 5 V from the new capabilities and then the upgrade to 9
    // V.
    h.reports.clear();
    h.run_to(6000);
    EXPECT_EQ(h.reports, (std::vector<Report>{{5000, 3000}, {9000, 3000}}));
    EXPECT_EQ(sim_usbc_source_contract().voltage_mv, 9000u);
    EXPECT_EQ(h.sink.caps.cap_id_current, 2);
}

TEST_F(UsbPdNegotiation, ThirdHardResetFallsBackToTypeCCurrentUntilTheLineChanges) {
    sim_usbc_source_set_profile(SimUsbcProfile::NineVoltAndPps, 1, 0);
    sim_usbc_source_set_mute(true);
    h.start();
    h.run_to(5000);
    EXPECT_TRUE(h.sink.passive);
    // A 5 V contract would report the same figures, so the passive flag is what shows the
    // fall-back.
    EXPECT_EQ(h.reports.back(), (Report{5000, 3000}));
    EXPECT_EQ(h.sink.hrst_count, 0);
    // Unplugged and plugged the other way round: negotiation starts over.
    sim_usbc_source_set_mute(false);
    sim_usbc_source_detach();
    h.run_to(6000);
    EXPECT_EQ(h.sink.cc_line, 0);
    EXPECT_EQ(h.reports.back(), (Report{5000, 500}));
    sim_usbc_source_set_profile(SimUsbcProfile::NineVoltAndPps, 2, h.now);
    h.run_to(8000);
    EXPECT_FALSE(h.sink.passive);
    EXPECT_EQ(h.reports.back(), (Report{9000, 3000}));
}

TEST_F(UsbPdNegotiation, PpsContractIsRefreshedEveryTenSeconds) {
    start_pps_contract();
    ASSERT_EQ(h.reports.back(), (Report{7000, 3000}));
    size_t reports = h.reports.size();
    uint32_t resets = sim_usbc_source_hard_resets();
    // Ends 5 s after the refresh at 41 s and before the next one, due at 51 s.
    h.run_to(46000);
    // Refreshes at 11 s, 21 s, 31 s, 41 s; the source never times out.
    for (uint32_t t = 1001; t < 41001; t += 10000) EXPECT_EQ(h.requests_between(t, t + 10000), 1u) << t;
    EXPECT_EQ(h.request_times.back(), 41000u);
    EXPECT_EQ(sim_usbc_source_hard_resets(), resets);
    EXPECT_EQ(sim_usbc_source_contract().voltage_mv, 7000u);
    EXPECT_TRUE(sim_usbc_source_contract().pps);
    EXPECT_EQ(h.reports.size(), reports); // a refresh is no new contract
    // A fixed request ends the keep-alive.
    h.post_request(9000, 0);
    h.run_to(47000);
    EXPECT_EQ(h.keep_alive_at, 0u);
    EXPECT_EQ(h.reports.back(), (Report{9000, 3000}));
}

TEST_F(UsbPdNegotiation, UnrefreshedPpsContractEndsInAHardReset) {
    start_pps_contract();
    uint32_t resets = sim_usbc_source_hard_resets();
    h.keep_alive_at = 0; // the sink's timer lost
    // The source waits 15 s for a refresh, so the contract made at 1 s lapses at about 16 s. The
    // remaining second is enough for the reset and a new 5 V contract, and with upgrades off it
    // stays there.
    h.run_to(17000);
    EXPECT_EQ(sim_usbc_source_hard_resets(), resets + 1);
    EXPECT_EQ(h.reports.back(), (Report{5000, 3000})); // negotiated again from 5 V
}

TEST_F(UsbPdNegotiation, AnswersGetSinkCapWithTwoFixedPdos) {
    sim_usbc_source_set_profile(SimUsbcProfile::FiveVoltOnly, 1, 0);
    h.start();
    h.run_to(1000);
    sim_usbc_source_ask_sink_capabilities();
    h.run_to(1100);
    // In each object bits 10 to 19 count 50 mV and bits 0 to 9 count 10 mA: 100 and 180 give 5 V
    // and 9 V, and 300 gives 3 A.
    EXPECT_EQ(sim_usbc_source_last_sink_capabilities(), (std::vector<uint32_t>{0x0401912C, 0x0402D12C}));
}

TEST_F(UsbPdNegotiation, BothCcLinesAtOnceIsDetached) {
    PdMessage m{};
    m.event = PdEventIdCCState;
    m.cc.cc1 = 3;
    m.cc.cc2 = 0;
    pd_sink_handle(&h.sink, &m);
    EXPECT_EQ(h.sink.cc_line, 1);
    m.cc.cc2 = 2;
    pd_sink_handle(&h.sink, &m);
    EXPECT_EQ(h.sink.cc_line, 0);
    EXPECT_EQ(h.reports.back(), (Report{5000, 500}));
}

// Messages the sink does not take part in, sent to an attached sink directly.
class UsbPdAnswers : public UsbPdNegotiation {
protected:
    void SetUp() override {
        UsbPdNegotiation::SetUp();
        PdMessage m{};
        m.event = PdEventIdCCState;
        m.cc.cc1 = 3;
        pd_sink_handle(&h.sink, &m);
        // Drops whatever attaching made the sink send, so that the first case sees only its own
        // answer.
        h.sent.clear();
    }
    // Goes straight to the sink without deliver, so no GoodCRC is made and the source model has no
    // part in it.
    void receive(std::vector<uint8_t> bytes) {
        PdMessage m{};
        m.event = PdEventIdRxDone;
        m.rx.ord_set_type = PdOrderedSetSop;
        m.rx.size = (uint8_t)bytes.size();
        std::copy(bytes.begin(), bytes.end(), m.rx.data);
        pd_sink_handle(&h.sink, &m);
    }
    // The types of what the sink sent since the last call.
    std::vector<uint16_t> sent_headers() {
        std::vector<uint16_t> out;
        // Keeps the type, both roles and the revision, and drops the message id and object count,
        // as the id changes from one answer to the next: 0x0690 with id 3 becomes 0x0090.
        for (auto& p : h.sent) out.push_back((uint16_t)((p[0] | (p[1] << 8)) & 0x01FF));
        h.sent.clear();
        return out;
    }
};

TEST_F(UsbPdAnswers, AnswersEachMessageAsASinkMust) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::vector<uint16_t> answer; // type | revision bits
        const char* what;
    } cases[] = {
        {{0xA1, 0x91, 0x02, 0x80, 0x00, 0x00}, {0x0090}, "extended message: Not_Supported"},
        {{0xA5, 0x11, 0, 0, 0, 0}, {0x0090}, "Battery_Status: Not_Supported"},
        {{0x65, 0x11, 0, 0, 0, 0}, {0x0044}, "Battery_Status from a PD 2.0 source: Reject"},
        {{0xA7, 0x01}, {0x0090}, "Get_Source_Cap: Not_Supported"},
        {{0xA5, 0x01}, {}, "Ping: nothing"},
        {{0xB0, 0x01}, {}, "Not_Supported: nothing"},
        {{0xA4, 0x01}, {}, "Reject: nothing"},
        {{0xAD, 0x01}, {0x0083}, "Soft_Reset: Accept"},
        {{0xA8, 0x01}, {0x0084}, "Get_Sink_Cap: Sink_Capabilities"},
        {{0xA1, 0x71, 0x2C, 0x91, 0x01, 0x00}, {}, "seven objects claimed, one received: dropped"},
        {{0xA1}, {}, "one byte: dropped"},
        {{0x81, 0x11, 0x2C, 0x91, 0x01, 0x00}, {}, "capabilities from a UFP: ignored"},
    };
    for (const Case& c : cases) {
        // Set by hand from the revision bits of each message, because the refusal depends on it:
        // 0x65 has 0x40 there, PD 2.0, and gets Reject, while 0xA5 has 0x80, PD 3.0, and gets
        // Not_Supported.
        h.sink.src_rev_id = (c.bytes.size() >= 1 && (c.bytes[0] & 0xC0) == 0x40) ? PdRevision20 : PdRevision30;
        receive(c.bytes);
        EXPECT_EQ(sent_headers(), c.answer) << c.what;
    }
    // The extended, truncated and UFP messages all carry type 1 like Source_Capabilities, yet none
    // of them may fill the list.
    EXPECT_EQ(h.sink.caps.cap_number, 0u);
}

TEST_F(UsbPdAnswers, MalformedPacketsGetNoGoodCrc) {
    uint8_t reply[kPdPacketMax] = {};
    // The header 0x21A1 claims two objects, which takes 2 + 8 = 10 bytes, but only 6 are there.
    const uint8_t short_caps[] = {0xA1, 0x21, 0x2C, 0x91, 0x01, 0x00};
    EXPECT_FALSE(pd_sink_ack(&h.sink, PdOrderedSetSop, short_caps, sizeof(short_caps), reply));
    const uint8_t caps[] = {0xA1, 0x13, 0x2C, 0x91, 0x01, 0x00};
    ASSERT_TRUE(pd_sink_ack(&h.sink, PdOrderedSetSop, caps, sizeof(caps), reply));
    // The id is taken from the message: 0x13A1 has 1 in bits 9 to 11, which the reply repeats as
    // 0x0200, next to 0x80 for the revision and type 1.
    EXPECT_EQ(reply[0] | (reply[1] << 8), 0x0281); // GoodCRC, PD 3.0, id 1
}

} // namespace
