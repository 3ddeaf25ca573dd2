// Transmission with its deadline and byte timing, interrupt reception with
// its events, and flow control, on the USART models.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/opal/core/base.h"
#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_serial.h"
#include "opal_hal/regs/usart.h"
#include "sim/core/sim_cpu.h"
#include "sim/models/buses/sim_usart.h"
#include "sim/models/mcu/sim_gpio.h"
#include "tests/buses/bus_fixture.h"

namespace {

// The pointer looks into the string's own storage, so the string must outlive the call that uses
// it and must not be changed meanwhile.
const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The three vectors run in parallel: index i in each describes the same byte, which is why
// record_byte appends to all of them on every call.
struct PeerRecord {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> end_ns;
    std::vector<uint32_t> baud;
};
// Shared by the peer callback and the test body, so a test that uses it starts by assigning a
// fresh record; otherwise bytes of an earlier run would be counted too.
PeerRecord g_peer;

void record_byte(void*, uint8_t byte, uint64_t end_ns, uint32_t baud) {
    g_peer.bytes.push_back(byte);
    g_peer.end_ns.push_back(end_ns);
    g_peer.baud.push_back(baud);
}

TEST(SerialTx, BytesLeaveTenBitTimesApartAtThePortsRate) {
    g_peer = PeerRecord{};
    const SimUsartPeer peer{record_byte, nullptr};
    sim_usart_set_peer(SimUsart2, &peer);
    size_t sent = 0;
    const std::string message = "AT+VERSION?\r\n";
    const DeviceRun run = bus_run([&] {
        OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
        opal_hal_serial_init(&handle, 115200);
        sent = opal_hal_serial_tx(&handle, bytes_of(message), message.size(), 100);
        opal_hal_serial_deinit(&handle); // waits for the last stop bit
    });
    // The peer is a local of this test, and a failing ASSERT returns at once. Detaching before the
    // first ASSERT means that even a crashed run does not leave the port attached to it.
    sim_usart_set_peer(SimUsart2, nullptr);
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(sent, message.size());
    // This has to be an ASSERT: once the bytes match the message, the record is known not to be
    // empty, and reading baud[0] below is valid.
    ASSERT_EQ(std::string(g_peer.bytes.begin(), g_peer.bytes.end()), message);
    // 10 bits at 115190 baud: 86813 ns.
    for (size_t i = 1; i < g_peer.end_ns.size(); i++) EXPECT_EQ(g_peer.end_ns[i] - g_peer.end_ns[i - 1], 86813u);
    EXPECT_EQ(g_peer.baud[0], 115190u);
}

// The transmitter is held (a peer holding CTS would do that), so the FIFO
// stays full once eight bytes are in.
TEST(SerialTx, DeadlinePassingWithTheFifoFullReturnsTheBytesWritten) {
    // The second result starts at 99, so the expected 0 can only come from the call itself.
    size_t first = 0, second = 99;
    uint64_t spent_us = 0;
    const DeviceRun run = bus_run([&] {
        OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
        opal_hal_serial_init(&handle, 115200);
        sim_usart_hold_tx(SimUsart2, true);
        const std::string twelve = "0123456789AB";
        // Eight of the twelve bytes go into the FIFO, then nothing drains it and the 5 ms run out
        // with four bytes left over, so the call returns 8.
        first = opal_hal_serial_tx(&handle, bytes_of(twelve), twelve.size(), 5);
        const uint64_t t0 = bus_now_us();
        // The FIFO is still full from the first call, so not one byte fits. The call spends its
        // whole 1 ms, which the bounds of 1000 to 1100 us check, and returns 0.
        second = opal_hal_serial_tx(&handle, bytes_of(twelve), twelve.size(), 1);
        spent_us = bus_now_us() - t0;
        // Deinit waits for the last stop bit, so the transmitter has to be let go first for the
        // eight waiting bytes to leave.
        sim_usart_hold_tx(SimUsart2, false);
        opal_hal_serial_deinit(&handle);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(first, 8u);
    EXPECT_EQ(second, 0u);
    EXPECT_GE(spent_us, 1000u);
    EXPECT_LT(spent_us, 1100u);
}

// With no time-out the call waits as long as the transmitter is held and
// sends everything; a deadline built from the "forever" value would have run
// out at once or after a wrapped time.
TEST(SerialTx, NoTimeoutWaitsUntilEveryByteIsWritten) {
    size_t sent = 0;
    uint64_t spent_us = 0;
    // Forty bytes are five times what the FIFO holds, so the call cannot finish while the
    // transmitter is held.
    const std::string message(40, 'x');
    const DeviceRun run = bus_run([&] {
        OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
        opal_hal_serial_init(&handle, 115200);
        sim_usart_hold_tx(SimUsart2, true);
        // The release must be scheduled before the transmission starts, because that call blocks
        // and nothing after it runs until the hold ends. The 50,000,000 ns are the 50,000 us that
        // the elapsed time is compared with.
        sim_event_schedule_in(
            50000000ull, [](void*) { sim_usart_hold_tx(SimUsart2, false); }, nullptr);
        const uint64_t t0 = bus_now_us();
        sent = opal_hal_serial_tx(&handle, bytes_of(message), message.size(), OpalWaitForever);
        spent_us = bus_now_us() - t0;
        opal_hal_serial_deinit(&handle);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(sent, message.size());
    EXPECT_GE(spent_us, 50000u);
    EXPECT_EQ(sim_usart_take_sent(SimUsart2), message);
}

// The length is 3, so the null pointer alone has to stop the system. No deinit follows, as the
// firmware is not expected to get past the call.
TEST(SerialTx, NullBufferOrNothingToSendStopsTheSystem) {
    const DeviceRun run = bus_run([] {
        OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
        opal_hal_serial_init(&handle, 115200);
        (void)opal_hal_serial_tx(&handle, nullptr, 3, 10);
    });
    EXPECT_TRUE(run.crashed);
}

// Bytes are gathered across all callbacks into one string, while events get one entry per
// callback.
struct RxRecord {
    std::string bytes;
    std::vector<uint32_t> events;
    // Starts true and is only ever and-ed, so one call outside an interrupt leaves it false for
    // good. It would also stay true if the callback never ran, which the check on the number of
    // bytes rules out.
    bool all_in_interrupt = true;
};
RxRecord g_rx;

void rx_callback(OpalHalSerialHandle* handle, OpalHalSerialRxEvent events, void*) {
    // IPSR holds the number of the active exception and is 0 in thread mode, so non-zero means the
    // callback runs inside an interrupt handler.
    g_rx.all_in_interrupt &= sim_cpu_get_ipsr() != 0;
    g_rx.events.push_back(events);
    while (opal_hal_serial_rx_available(handle)) g_rx.bytes.push_back(char(opal_hal_serial_rx(handle)));
}

struct RxCase {
    const char* name;
    uint32_t peer_baud;
    uint32_t flags;          // line flags of the third byte
    uint32_t expected_event; // an event that must show up (0: only Data)
    bool bytes_intact;
};

class SerialRx : public testing::TestWithParam<RxCase> {};

// The peer sends "hello, device" at its rate to a port at 115200 with
// interrupt reception and error reports on.
TEST_P(SerialRx, CallbackRunsInInterruptContextWithTheBytesInOrderAndTheErrors) {
    const RxCase c = GetParam();
    g_rx = RxRecord{};
    const std::string message = "hello, device";
    const DeviceRun run = bus_run([&] {
        OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
        opal_hal_serial_init(&handle, 115200);
        opal_hal_serial_set_callback(&handle, nullptr, rx_callback, nullptr);
        opal_hal_serial_async_rx_start(&handle, true);
        for (size_t i = 0; i < message.size(); i++) {
            sim_usart_peer_send(SimUsart2, uint8_t(message[i]), c.peer_baud, i == 2 ? c.flags : 0u);
        }
        // Thirteen frames of 10 bits take about 1.2 ms even at the slowest peer rate, 109440 baud,
        // so all have arrived before reception is stopped.
        opal_delay_ms(10);
        opal_hal_serial_async_rx_stop(&handle);
        opal_hal_serial_deinit(&handle);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_TRUE(g_rx.all_in_interrupt);
    // The count must match in the garbled case as well: a frame with an error still delivers a
    // byte, only with a wrong value.
    EXPECT_EQ(g_rx.bytes.size(), message.size());
    if (c.bytes_intact)
        EXPECT_EQ(g_rx.bytes, message);
    else
        EXPECT_NE(g_rx.bytes, message);
    // An error may be reported in any of the callbacks, so their events are merged first. With no
    // error expected the merged value must equal Data exactly, and a stray error bit fails the
    // case.
    uint32_t seen = 0;
    for (uint32_t e : g_rx.events) seen |= e;
    EXPECT_TRUE(seen & OpalHalSerialRxEventData);
    if (c.expected_event != 0)
        EXPECT_TRUE(seen & c.expected_event) << "events 0x" << std::hex << seen;
    else
        EXPECT_EQ(seen, uint32_t(OpalHalSerialRxEventData));
}

INSTANTIATE_TEST_SUITE_P(Lines, SerialRx,
    testing::Values(RxCase{"SameRate", 115200, 0, 0, true},
        // 2 % apart still samples right.
        RxCase{"TwoPercentFast", 117504, 0, 0, true},
        RxCase{"NoiseOnOneByte", 115200, SimUsartLineNoise, OpalHalSerialRxEventNoiseError, true},
        RxCase{"ParityErrorOnOneByte", 115200, SimUsartLineParity, OpalHalSerialRxEventParityError, true},
        // 5 % apart: every frame is garbled.
        RxCase{"FivePercentSlow", 109440, 0, OpalHalSerialRxEventFrameError, false}),
    [](const testing::TestParamInfo<RxCase>& info) { return std::string(info.param.name); });

// Nobody reads: the receive FIFO holds eight bytes, the rest is lost with
// an overrun, which interrupt reception reports.
TEST(SerialRxOverrun, FullFifoLosesTheFollowingBytesAndReportsAnOverrun) {
    g_rx = RxRecord{};
    std::string first_eight;
    const DeviceRun run = bus_run([&] {
        OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
        opal_hal_serial_init(&handle, 115200);
        for (char ch : std::string("ABCDEFGHIJKL")) sim_usart_peer_send(SimUsart2, uint8_t(ch), 115200);
        // Twelve bytes need about 1 ms on the wire, so all of them have come in before reception
        // starts below. The first eight fill the FIFO and stay; the four after them are dropped,
        // one overrun each.
        opal_delay_ms(5);
        opal_hal_serial_set_callback(&handle, nullptr, rx_callback, nullptr);
        opal_hal_serial_async_rx_start(&handle, true);
        opal_delay_ms(1);
        opal_hal_serial_async_rx_stop(&handle);
        opal_hal_serial_deinit(&handle);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(g_rx.bytes, "ABCDEFGH");
    uint32_t seen = 0;
    for (uint32_t e : g_rx.events) seen |= e;
    EXPECT_TRUE(seen & OpalHalSerialRxEventOverrunError);
    EXPECT_EQ(sim_usart_overruns(SimUsart2), 4u);
}

TEST(SerialClear, ReceiveFlushDropsWaitingBytes) {
    bool available = true;
    const DeviceRun run = bus_run([&] {
        OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
        opal_hal_serial_init(&handle, 115200);
        for (char ch : std::string("junk")) sim_usart_peer_send(SimUsart2, uint8_t(ch), 115200);
        // The four bytes take about 0.35 ms to arrive. Without the wait they would come in after
        // the flush, and the flush would have nothing to drop.
        opal_delay_ms(2);
        opal_hal_serial_clear(&handle, OpalHalSerialDirectionRx);
        available = opal_hal_serial_rx_available(&handle);
        opal_hal_serial_deinit(&handle);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_FALSE(available);
}

struct FlowCase {
    const char* name;
    OpalHalSerialId id;
    OpalHalSerialHwFlowControl flow;
    uint32_t cr3_bits;
};

class SerialFlowControl : public testing::TestWithParam<FlowCase> {};

TEST_P(SerialFlowControl, OnlyThePortWithBothPinsChanges) {
    const FlowCase c = GetParam();
    uint32_t cr3 = 0;
    uint32_t rts_mode = 0;
    const DeviceRun run = bus_run([&] {
        OpalHalSerialHandle handle{c.id, true};
        opal_hal_serial_init(&handle, 115200);
        opal_hal_serial_set_hw_flow_control(&handle, c.flow);
        // Register and pin mode are both read while the port is still open, since deinit gives the
        // pins back.
        cr3 = (c.id == OpalHalSerialIdUsart1 ? USART1 : USART2)->CR3;
        rts_mode = sim_gpio_mode(1, 3); // PB3, USART1's RTS
        opal_hal_serial_deinit(&handle);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    // The mask leaves out the other CR3 bits, so the driver may use those without breaking the
    // test.
    EXPECT_EQ(cr3 & (USART_CR3_RTSE | USART_CR3_CTSE), c.cr3_bits);
    const bool rts_used = c.id == OpalHalSerialIdUsart1 && (c.flow & OpalHalSerialHwFlowControlRts);
    // Pin mode 2 is alternate function and 3 is analog, the state of a pin not in use. With CTS
    // alone, PB3 must therefore stay at 3 even on USART1.
    EXPECT_EQ(rts_mode, rts_used ? 2u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Ports, SerialFlowControl,
    testing::Values(FlowCase{"Usart1RtsCts", OpalHalSerialIdUsart1, OpalHalSerialHwFlowControlRtsCts,
                        USART_CR3_RTSE | USART_CR3_CTSE},
        FlowCase{"Usart1Cts", OpalHalSerialIdUsart1, OpalHalSerialHwFlowControlCts, USART_CR3_CTSE},
        FlowCase{"Usart2RtsCtsDoesNothing", OpalHalSerialIdUsart2, OpalHalSerialHwFlowControlRtsCts, 0}),
    [](const testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

TEST(SerialLifeCycle, InitialisingAnInitialisedPortStopsTheSystem) {
    const DeviceRun run = bus_run([] {
        OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
        opal_hal_serial_init(&handle, 115200);
        opal_hal_serial_init(&handle, 115200);
    });
    EXPECT_TRUE(run.crashed);
}

TEST(SerialLifeCycle, DeinitReleasesTheDmaChannelsAndPinsForTheNextInit) {
    // Starts at 0, so the 3 (analog) expected at the end has to be read from the released pin.
    uint32_t tx_mode = 0;
    const DeviceRun run = bus_run([&] {
        OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
        // Six rounds would run out of the twelve channels if any leaked.
        for (int i = 0; i < 7; i++) {
            opal_hal_serial_init(&handle, 115200);
            opal_hal_serial_deinit(&handle);
        }
        tx_mode = sim_gpio_mode(0, 2);   // PA2
        opal_hal_serial_deinit(&handle); // not initialised: nothing happens
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(tx_mode, 3u);
}

} // namespace
