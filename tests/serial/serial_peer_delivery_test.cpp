// What a peer on a serial port is given and when: every byte with its own
// stop-bit time, in order; a peer that says how many of the next bytes it
// takes without answering gets those late, in runs, and the byte after them
// as its stop bit ends. And what a status poll costs in virtual time: only a
// run of identical status reads with nothing else between them spends the
// rest of the byte on the wire.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_serial.h"
#include "opal_hal/regs/stm32u5_irqn.h"
#include "opal_hal/regs/usart.h"
#include "sim/core/sim_cpu.h"
#include "sim/models/buses/sim_usart.h"
#include "tests/buses/bus_fixture.h"

namespace {

constexpr uint64_t kFrameNs = 86813; // 10 bits at the 115190 baud a 115200 divider gives
constexpr uint64_t kLatenessNs = 1000000;

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A peer that records each byte and the time it was handed over, and lets
// `quiet` bytes wait after every hand-over.
struct RecordingPeer {
    size_t quiet = 0;
    std::string bytes;
    std::vector<uint64_t> end_ns;
    std::vector<uint64_t> handed_ns;
    std::vector<size_t> run_sizes;

    static void on_byte(void* context, uint8_t byte, uint64_t end, uint32_t) {
        auto* self = static_cast<RecordingPeer*>(context);
        self->bytes.push_back(char(byte));
        self->end_ns.push_back(end);
        self->handed_ns.push_back(sim_clock_now_ns());
        self->run_sizes.push_back(1);
    }
    static void on_bytes(void* context, const SimUsartSentByte* run, size_t count) {
        auto* self = static_cast<RecordingPeer*>(context);
        for (size_t i = 0; i < count; i++) {
            self->bytes.push_back(char(run[i].byte));
            self->end_ns.push_back(run[i].end_ns);
            self->handed_ns.push_back(sim_clock_now_ns());
        }
        self->run_sizes.push_back(count);
    }
    static size_t quiet_bytes(void* context) { return static_cast<RecordingPeer*>(context)->quiet; }
};

struct DeliveryCase {
    const char* name;
    bool says_quiet; // false: a peer without quiet_bytes
    size_t quiet;
    // The port as bramble-sim runs it, its record of sent bytes off (a byte
    // that leaves at the end of a busy-wait then goes to the peer's run at
    // once); else as the tests see it, the record on.
    bool record_off = false;
};

class SerialPeerDelivery : public testing::TestWithParam<DeliveryCase> {};

TEST_P(SerialPeerDelivery, QuietBytesComeLateInOrderAndTheByteAfterThemAsItEnds) {
    const DeliveryCase c = GetParam();
    const std::string message = "the quick brown fox jumps over the lazy dog, 0123456789";
    {
        sim_usart_keep_sent(!c.record_off);
        RecordingPeer rec;
        rec.quiet = c.quiet;
        SimUsartPeer peer{RecordingPeer::on_byte, &rec};
        if (c.says_quiet) {
            peer.quiet_bytes = RecordingPeer::quiet_bytes;
            peer.on_bytes = RecordingPeer::on_bytes;
        }
        sim_usart_set_peer(SimUsart2, &peer);
        const DeviceRun run = bus_run([&] {
            OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
            opal_hal_serial_init(&handle, 115200);
            opal_hal_serial_tx(&handle, bytes_of(message), message.size(), 100);
            opal_delay_ms(5); // nobody looks at the port meanwhile
            opal_hal_serial_deinit(&handle);
        });
        sim_usart_set_peer(SimUsart2, nullptr);
        ASSERT_FALSE(run.crashed) << run.log;
        ASSERT_EQ(rec.bytes, message);
        for (size_t i = 0; i < rec.end_ns.size(); i++) {
            if (i > 0) {
                EXPECT_EQ(rec.end_ns[i] - rec.end_ns[i - 1], kFrameNs) << "byte " << i;
            }
            EXPECT_GE(rec.handed_ns[i], rec.end_ns[i]) << "byte " << i << " before its stop bit";
            EXPECT_LE(rec.handed_ns[i] - rec.end_ns[i], kLatenessNs) << "byte " << i;
        }
        if (c.quiet == SIZE_MAX) return;
        // Each run ends with the byte that could not wait, handed over as it ended.
        size_t at = 0, full_runs = 0;
        for (size_t n : rec.run_sizes) {
            at += n;
            full_runs += n == c.quiet + 1;
            EXPECT_LE(n, c.quiet + 1);
            if (n == c.quiet + 1) {
                EXPECT_EQ(rec.handed_ns[at - 1], rec.end_ns[at - 1]) << "byte " << at - 1;
            }
        }
        EXPECT_GT(full_runs, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, SerialPeerDelivery,
    testing::Values(DeliveryCase{"EveryByteAsItEnds", false, 0}, DeliveryCase{"ThreeMayWaitEachTime", true, 3},
        DeliveryCase{"EverythingMayWait", true, SIZE_MAX}, DeliveryCase{"ThreeMayWaitEachTimeNoRecord", true, 3, true},
        DeliveryCase{"EverythingMayWaitNoRecord", true, SIZE_MAX, true}),
    [](const testing::TestParamInfo<DeliveryCase>& info) { return std::string(info.param.name); });

// The port is caught up while its third byte is on the wire: the peer has
// the two that have ended, then nothing until the rest have. (The first byte
// reaches it as it ends: the peer has not been asked yet how many may wait.)
TEST(SerialPeerCatchUp, HandsOverWhatHasEndedAndNoMore) {
    RecordingPeer rec;
    rec.quiet = SIZE_MAX;
    const SimUsartPeer peer{RecordingPeer::on_byte, &rec, RecordingPeer::quiet_bytes, RecordingPeer::on_bytes};
    sim_usart_set_peer(SimUsart2, &peer);
    size_t handed_at_catch_up = 99;
    uint64_t started_ns = 0, caught_up_ns = 0;
    const DeviceRun run = bus_run([&] {
        OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
        opal_hal_serial_init(&handle, 115200);
        started_ns = sim_clock_now_ns();
        opal_hal_serial_tx(&handle, bytes_of("ABCDE"), 5, 100);
        sim_cpu_spend_ns(started_ns + 2 * kFrameNs + kFrameNs / 2 - sim_clock_now_ns());
        caught_up_ns = sim_clock_now_ns();
        sim_usart_peer_catch_up(SimUsart2);
        handed_at_catch_up = rec.bytes.size();
        opal_delay_ms(3);
        opal_hal_serial_deinit(&handle);
    });
    sim_usart_set_peer(SimUsart2, nullptr);
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(handed_at_catch_up, 2u);
    ASSERT_EQ(rec.bytes, "ABCDE");
    EXPECT_EQ(rec.handed_ns[0], rec.end_ns[0]);
    EXPECT_EQ(rec.handed_ns[1], caught_up_ns);
    EXPECT_GT(rec.handed_ns[2], caught_up_ns);
}

// --- status polls ---------------------------------------------------------------

enum Step {
    ReadStatus,
    ReadControl,
    WriteData,
    TakeInterrupt
};

struct PollCase {
    const char* name;
    std::vector<Step> steps; // after one byte was written to an idle port
    bool spends_the_byte;
};

int g_handler_runs = 0;
void count_handler() { g_handler_runs++; }

// A spare interrupt line whose handler touches nothing of the port.
constexpr int kSpareIrq = UART5_IRQn;

class SerialStatusPoll : public testing::TestWithParam<PollCase> {};

TEST_P(SerialStatusPoll, OnlyARunOfIdenticalStatusReadsSpendsTheByteOnTheWire) {
    const PollCase c = GetParam();
    {
        uint64_t elapsed = 0;
        g_handler_runs = 0;
        const DeviceRun run = bus_run([&] {
            OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
            opal_hal_serial_init(&handle, 115200);
            sim_irq_set_handler(kSpareIrq, count_handler);
            sim_irq_enable(kSpareIrq);
            const uint64_t t0 = sim_clock_now_ns();
            USART2->TDR = 'x';
            for (Step s : c.steps) {
                if (s == ReadStatus) (void)uint32_t(USART2->ISR);
                if (s == ReadControl) (void)uint32_t(USART2->CR1);
                if (s == WriteData) USART2->TDR = 'y';
                if (s == TakeInterrupt) sim_irq_set_pending(kSpareIrq); // taken at the next access
            }
            elapsed = sim_clock_now_ns() - t0;
            opal_hal_serial_deinit(&handle);
            sim_irq_disable(kSpareIrq);
            sim_irq_set_handler(kSpareIrq, nullptr);
        });
        ASSERT_FALSE(run.crashed) << run.log;
        if (c.spends_the_byte) {
            EXPECT_GE(elapsed, kFrameNs);
            EXPECT_LT(elapsed, kFrameNs + 1000);
        } else {
            EXPECT_LT(elapsed, 1000u);
        }
        bool takes_interrupt = false;
        for (Step s : c.steps) takes_interrupt |= s == TakeInterrupt;
        EXPECT_EQ(g_handler_runs, takes_interrupt ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, SerialStatusPoll,
    testing::Values(PollCase{"OneStatusReadAfterTheWrite", {ReadStatus}, false},
        PollCase{"TwoStatusReadsInARow", {ReadStatus, ReadStatus}, true},
        PollCase{"AControlRegisterReadBetweenThem", {ReadStatus, ReadControl, ReadStatus}, false},
        // The status reads the same before and after a second byte goes in.
        PollCase{"AWriteBetweenThem", {ReadStatus, WriteData, ReadStatus}, false},
        PollCase{"AnInterruptTakenBetweenThem", {ReadStatus, TakeInterrupt, ReadStatus}, false},
        PollCase{"TwoInARowAfterTheInterrupt", {ReadStatus, TakeInterrupt, ReadStatus, ReadStatus}, true}),
    [](const testing::TestParamInfo<PollCase>& info) { return std::string(info.param.name); });

// A loop waiting for a received byte while three bytes go out at 9600
// baud: the byte arrives between two stop bits of the transmitter, and the
// loop sees it then, not at the next stop bit.
TEST(SerialStatusPollReceive, ABusyWaitForAReceivedByteEndsWhenItArrivesWhileBytesGoOut) {
    uint64_t arrives_ns = 0, seen_ns = 0;
    const DeviceRun run = bus_run([&] {
        OpalHalSerialHandle handle{OpalHalSerialIdUsart2, true};
        opal_hal_serial_init(&handle, 9600);
        opal_hal_serial_tx(&handle, bytes_of("abc"), 3, 100);
        sim_cpu_spend_ns(300000);
        arrives_ns = sim_usart_peer_send(SimUsart2, 'z', 9600);
        while ((uint32_t(USART2->ISR) & USART_ISR_RXFNE) == 0) {}
        seen_ns = sim_clock_now_ns();
        opal_hal_serial_deinit(&handle);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_GE(seen_ns, arrives_ns);
    EXPECT_LT(seen_ns - arrives_ns, 1000u);
}

} // namespace
