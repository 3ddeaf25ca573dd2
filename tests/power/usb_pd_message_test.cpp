// USB PD framing and the sink's request policy, checked against header and
// data object values as they appear on the CC wire in captures of common
// chargers (5 V/3 A fixed 0x0001912C, PPS 3.3-11 V/3 A 0xC0DC213C, source
// capability header 0x51A1, sink request header 0x1082).
#include <gtest/gtest.h>

#include <vector>

#include "applications/services/power/power_service/power_usb_pd_msg.h"

namespace {

// A fixed supply PDO with the given voltage (mV) and current (mA).
uint32_t fixed_pdo(uint32_t mv, uint32_t ma) { return ((mv / 50) << 10) | (ma / 10); }
// A PPS APDO.
uint32_t pps_pdo(uint32_t min_mv, uint32_t max_mv, uint32_t ma) {
    return (3u << 30) | ((max_mv / 100) << 17) | ((min_mv / 100) << 8) | (ma / 50);
}
// A battery supply PDO (kind 1).
constexpr uint32_t kBatteryPdo = (1u << 30) | (100u << 20) | (60u << 10) | 100u;

TEST(UsbPdHeader, DecodesCapturedHeaders) {
    struct Case {
        uint16_t raw;
        PdHeaderSop0 want;
    } cases[] = {
        // Source_Capabilities, 5 objects, PD 3.0, from a DFP source, id 0.
        {0x51A1, {1, 1, 2, 1, 0, 5, false}},
        // Sink Request, 1 object, PD 3.0, id 0.
        {0x1082, {2, 0, 2, 0, 0, 1, false}},
        // GoodCRC from the source, PD 2.0, id 7.
        {0x0F61, {1, 1, 1, 1, 7, 0, false}},
        // An extended message (Source_Capabilities_Extended, type 1), one block.
        {0x91A1, {1, 1, 2, 1, 0, 1, true}},
    };
    for (const Case& c : cases) {
        PdHeaderSop0 h = pd_header_decode(c.raw);
        EXPECT_EQ(h.msg_type, c.want.msg_type) << std::hex << c.raw;
        EXPECT_EQ(h.data_role, c.want.data_role) << std::hex << c.raw;
        EXPECT_EQ(h.revision, c.want.revision) << std::hex << c.raw;
        EXPECT_EQ(h.power_role, c.want.power_role) << std::hex << c.raw;
        EXPECT_EQ(h.msg_id, c.want.msg_id) << std::hex << c.raw;
        EXPECT_EQ(h.nb_objects, c.want.nb_objects) << std::hex << c.raw;
        EXPECT_EQ(h.extended, c.want.extended) << std::hex << c.raw;
        EXPECT_EQ(pd_header_encode(&h), c.raw);
    }
}

TEST(UsbPdHeader, SinkHeadersAreUfpAndSink) {
    EXPECT_EQ(pd_header_make_sink(PdDataRequest, PdRevision30, 0, 1), 0x1082);
    EXPECT_EQ(pd_header_make_sink(PdControlGoodCrc, PdRevision30, 3, 0), 0x0681);
    EXPECT_EQ(pd_header_make_sink(PdControlNotSupported, PdRevision30, 1, 0), 0x0290);
    EXPECT_EQ(pd_header_make_sink(PdDataSinkCapabilities, PdRevision20, 2, 2), 0x2444);
}

TEST(UsbPdPacket, ObjectCountMustMatchTheBytesReceived) {
    struct Case {
        std::vector<uint8_t> bytes;
        PdPacketCheck want;
    } cases[] = {
        {{}, PdPacketTooShort}, {{0xA1}, PdPacketTooShort}, {{0x61, 0x01}, PdPacketOk}, // control message
        {{0xA1, 0x11, 0x2C, 0x91, 0x01, 0x00}, PdPacketOk},                             // one object
        {{0xA1, 0x21, 0x2C, 0x91, 0x01, 0x00}, PdPacketObjectsMissing},                 // says two
        {{0xA1, 0x71, 0, 0, 0, 0}, PdPacketObjectsMissing},                             // says seven
    };
    for (const Case& c : cases) {
        PdHeaderSop0 h{};
        EXPECT_EQ(pd_packet_check(c.bytes.data(), c.bytes.size(), &h), c.want) << c.bytes.size();
    }
}

TEST(UsbPdPacket, BuildsLittleEndianObjectsAfterTheHeader) {
    uint8_t out[kPdPacketMax] = {};
    uint32_t objects[] = {kPdSinkPdo5V, kPdSinkPdo9V};
    size_t n = pd_packet_build(out, 0x2444, objects, 2);
    std::vector<uint8_t> want = {0x44, 0x24, 0x2C, 0x91, 0x01, 0x04, 0x2C, 0xD1, 0x02, 0x04};
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), want);
    EXPECT_EQ(pd_packet_object(out, 1), kPdSinkPdo9V);
}

TEST(UsbPdAck, GoodCrcOnlyForMessagesThatNeedIt) {
    struct Case {
        uint8_t ord_set;
        uint16_t header;
        bool want;
        const char* what;
    } cases[] = {
        {PdOrderedSetSop, 0x51A1, true, "Source_Capabilities"},
        {PdOrderedSetSop, 0x01A3, true, "Accept"},
        {PdOrderedSetSop, 0x01A6, true, "PS_RDY"},
        {PdOrderedSetSop, 0x01A1, false, "GoodCRC"},
        {PdOrderedSetSop, 0x01B8, true, "control type 24"},
        {PdOrderedSetSop, 0x01B9, false, "control type 25"},
        {PdOrderedSetSop, 0x11AF, true, "Vendor_Defined"},
        {PdOrderedSetSop, 0x11AD, false, "data type 13"},
        {PdOrderedSetSop, 0x5181, false, "from a UFP"},
        {PdOrderedSetSop1, 0x51A1, false, "SOP'"},
    };
    for (const Case& c : cases) {
        PdHeaderSop0 h = pd_header_decode(c.header);
        EXPECT_EQ(pd_is_ack_required(c.ord_set, &h), c.want) << c.what;
    }
}

TEST(UsbPdCapabilities, ParsesACommonSourceWithPps) {
    uint32_t pdos[] = {0x0001912C, fixed_pdo(9000, 3000), fixed_pdo(15000, 3000), fixed_pdo(20000, 2250), 0xC0DC213C};
    EXPECT_EQ(pps_pdo(3300, 11000, 3000), 0xC0DC213Cu);
    PowerUsbPdCapability caps{};
    ASSERT_TRUE(pd_msg_parse_capabilities(&caps, pdos, 5));
    ASSERT_EQ(caps.cap_number, 5u);
    struct Want {
        uint32_t vmin, vmax, imax;
        uint8_t id;
        bool fixed;
    } want[] = {{5000, 5000, 3000, 1, true}, {9000, 9000, 3000, 2, true}, {15000, 15000, 3000, 3, true},
        {20000, 20000, 2250, 4, true}, {3300, 11000, 3000, 5, false}};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(caps.cap[i].voltage_min, want[i].vmin) << i;
        EXPECT_EQ(caps.cap[i].voltage_max, want[i].vmax) << i;
        EXPECT_EQ(caps.cap[i].current_max, want[i].imax) << i;
        EXPECT_EQ(caps.cap[i].pdo_id, want[i].id) << i;
        EXPECT_EQ(caps.cap[i].is_fixed, want[i].fixed) << i;
    }
}

TEST(UsbPdCapabilities, CapsCurrentsAndSkipsOtherKinds) {
    // 5 A fixed, a battery PDO in position 2, PPS at 5 A (field 100 > 60).
    uint32_t pdos[] = {fixed_pdo(5000, 5000), kBatteryPdo, fixed_pdo(9000, 2000), pps_pdo(3300, 21000, 5000)};
    PowerUsbPdCapability caps{};
    ASSERT_TRUE(pd_msg_parse_capabilities(&caps, pdos, 4));
    ASSERT_EQ(caps.cap_number, 3u);
    EXPECT_EQ(caps.cap[0].current_max, 3000u);
    EXPECT_EQ(caps.cap[1].pdo_id, 3);
    EXPECT_EQ(caps.cap[1].current_max, 2000u);
    EXPECT_EQ(caps.cap[2].pdo_id, 4);
    EXPECT_EQ(caps.cap[2].current_max, 3000u);
}

TEST(UsbPdCapabilities, NothingUsableParsesToNothing) {
    PowerUsbPdCapability caps{};
    caps.cap_number = 3;
    EXPECT_FALSE(pd_msg_parse_capabilities(&caps, nullptr, 0));
    EXPECT_EQ(caps.cap_number, 0u);
    uint32_t only_battery[] = {kBatteryPdo};
    EXPECT_FALSE(pd_msg_parse_capabilities(&caps, only_battery, 1));
}

TEST(UsbPdRequest, SelectsFixedBeforePpsAndTheLastMatch) {
    uint32_t pdos[] = {0x0001912C, fixed_pdo(9000, 3000), fixed_pdo(15000, 3000), fixed_pdo(20000, 2250), 0xC0DC213C,
        pps_pdo(3300, 5900, 3000)};
    PowerUsbPdCapability caps{};
    ASSERT_TRUE(pd_msg_parse_capabilities(&caps, pdos, 6));
    struct Case {
        uint32_t mv, ma;
        bool found;
        uint8_t id;
        bool fixed;
        uint32_t current;
    } cases[] = {
        {5000, 0, true, 1, true, 3000},
        {9000, 0, true, 2, true, 3000},
        {9000, 1500, true, 2, true, 1500},
        {20000, 3000, false, 0, false, 0}, // 20 V gives only 2.25 A
        {7000, 0, true, 5, false, 3000},
        {5500, 0, true, 6, false, 3000}, // both PPS ranges hold it: the last
        {12000, 0, false, 0, false, 0},
    };
    for (const Case& c : cases) {
        PdRequestChoice choice{};
        ASSERT_EQ(pd_select_request(&caps, c.mv, c.ma, &choice), c.found) << c.mv;
        if (!c.found) continue;
        EXPECT_EQ(choice.pdo_id, c.id) << c.mv;
        EXPECT_EQ(choice.is_fixed, c.fixed) << c.mv;
        EXPECT_EQ(choice.current, c.current) << c.mv;
    }
}

TEST(UsbPdRequest, EncodesRequestObjects) {
    // Fixed 9 V at 3 A from position 2: operating and maximum current 300,
    // no USB suspend, USB communications capable.
    EXPECT_EQ(pd_request_fixed_encode(2, 3000), 0x2304B12Cu);
    EXPECT_EQ(pd_request_fixed_encode(1, 1500), 0x13025896u);
    // PPS 7 V (350 x 20 mV) at 3 A (60 x 50 mA) from position 5.
    EXPECT_EQ(pd_request_pps_encode(5, 7000, 3000), 0x5302BC3Cu);
}

TEST(UsbPdSinkCapabilities, AreFixed5And9VoltsAt3Amps) {
    for (uint32_t pdo : {kPdSinkPdo5V, kPdSinkPdo9V}) {
        EXPECT_EQ(pdo >> 30, 0u);
        EXPECT_EQ((pdo & 0x3FF) * 10, 3000u);
        EXPECT_TRUE(pdo & (1u << 26)); // USB communications capable
    }
    EXPECT_EQ(((kPdSinkPdo5V >> 10) & 0x3FF) * 50, 5000u);
    EXPECT_EQ(((kPdSinkPdo9V >> 10) & 0x3FF) * 50, 9000u);
}

} // namespace
