// SPI1 status polls on the virtual device: a loop that polls SR for room and
// for the end of the transfer writes and ends at the same virtual times as
// when every one of its reads went to the model, with either kind of device
// attached, and an interrupt raised while it waits is taken on time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_spi_config.h"
#include "sim/core/sim_cpu.h"
#include "sim/models/buses/sim_spi.h"
#include "tests/buses/bus_fixture.h"

namespace {

constexpr uint64_t kAccessNs = 25; // one register access on the virtual device
constexpr size_t kFifo = 8;
constexpr int kTestIrq = 30;

std::vector<uint64_t> g_end_ns; // when each byte's last bit ended, as the device got it
uint64_t g_irq_ns = 0;

// The test interrupt's handler: notes when it ran, then makes one register
// access of its own (which takes one access's time).
void test_isr() {
    g_irq_ns = sim_clock_now_ns();
    (void)uint32_t(GPIOC->IDR);
}

uint8_t byte_end(void*, uint8_t, uint64_t end_ns) {
    g_end_ns.push_back(end_ns);
    return 0xFF;
}
void run_ends(void*, const uint8_t*, const uint64_t* end_ns, size_t n) {
    g_end_ns.insert(g_end_ns.end(), end_ns, end_ns + n);
}

const SimSpiDevice kByteDevice{byte_end, nullptr};
const SimSpiDevice kRunDevice{nullptr, nullptr, run_ends};

void raise_test_irq(void*) { sim_irq_set_pending(kTestIrq); }

struct PollCase {
    const char* name;
    const SimSpiDevice* device;
    uint32_t kernel_hz;
    uint32_t mbr; // prescaler: a byte is 8 clocks of kernel_hz / 2^(mbr + 1)
    size_t bytes;
    uint64_t irq_after_ns; // a device interrupt this long after the transfer starts, 0 none
};

// The firmware's polled transmission, with the time of each write and of
// the end seen.
struct Timeline {
    std::vector<uint64_t> write_ns;
    uint64_t txc_ns = 0;
};

void polled_send(size_t bytes, Timeline* t) {
    for (size_t i = 0; i < bytes; i++) {
        while ((uint32_t(SPI1->SR) & SPI_SR_TXP) == 0) {}
        spi_txdr_write_8(SPI1, uint8_t(i * 7));
        t->write_ns.push_back(sim_clock_now_ns());
    }
    while ((uint32_t(SPI1->SR) & SPI_SR_TXC) == 0) {}
    t->txc_ns = sim_clock_now_ns();
}

// The loop read by read. Its accesses come one access's time apart; the
// access during which the interrupt is raised (at `irq_ns`, 0 none) ends
// only when the handler, which runs at that moment, has made its own.
struct Reference {
    uint64_t irq_ns;
    uint64_t next_access(uint64_t at) const {
        uint64_t next = at + kAccessNs;
        if (irq_ns != 0 && at < irq_ns && irq_ns <= next) next = std::max(next, irq_ns + kAccessNs);
        return next;
    }
    // After an access at `from`, the first read at or after `ready`.
    uint64_t first_read(uint64_t from, uint64_t ready) const {
        uint64_t at = next_access(from);
        while (at < ready) at = next_access(at);
        return at;
    }
};

class SpiStatusPoll : public ::testing::TestWithParam<PollCase> {};

TEST_P(SpiStatusPoll, WritesAndEndComeWhenReadByReadPollingWouldSeeThem) {
    const PollCase c = GetParam();
    g_end_ns.clear();
    g_irq_ns = 0;
    sim_spi_set_device(SimSpi1, c.device);
    sim_spi_set_kernel_clock_hz(c.kernel_hz);
    Timeline t;
    uint64_t raised_ns = 0;
    const DeviceRun run = bus_run([&] {
        sim_irq_set_handler(kTestIrq, test_isr);
        sim_irq_set_priority(kTestIrq, 0x80);
        sim_irq_enable(kTestIrq);
        opal_hal_spi_acquire(&opal_hal_spi_bus_handle_back_display);
        bus_spi1_set_prescaler(c.mbr);
        // Just after a kernel tick, so that the next one comes after the transfer.
        opal_delay_ms(1);
        if (c.irq_after_ns != 0) {
            raised_ns = sim_clock_now_ns() + c.irq_after_ns;
            sim_event_schedule_at(raised_ns, raise_test_irq, nullptr);
        }
        polled_send(c.bytes, &t);
        opal_hal_spi_release(&opal_hal_spi_bus_handle_back_display);
    });
    sim_spi_set_device(SimSpi1, nullptr);
    sim_spi_set_kernel_clock_hz(160000000u);
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    ASSERT_EQ(g_end_ns.size(), c.bytes);
    ASSERT_EQ(t.write_ns.size(), c.bytes);
    const uint64_t sck = c.kernel_hz >> (c.mbr + 1);
    const uint64_t byte_ns = (8ull * 1000000000ull + sck - 1) / sck;
    for (size_t i = 0; i < c.bytes; i++) {
        EXPECT_EQ(g_end_ns[i], t.write_ns[0] + (i + 1) * byte_ns) << "byte " << i << " ends back to back";
    }
    const Reference loop{raised_ns};
    for (size_t i = 1; i < c.bytes; i++) {
        // Room for byte i once byte i - 8 has left the FIFO; the write is the
        // access after the read that saw it.
        const uint64_t ready = i >= kFifo ? g_end_ns[i - kFifo] : 0;
        EXPECT_EQ(t.write_ns[i], loop.next_access(loop.first_read(t.write_ns[i - 1], ready))) << "byte " << i;
    }
    EXPECT_EQ(t.txc_ns, loop.first_read(t.write_ns.back(), g_end_ns.back()));
    if (c.irq_after_ns != 0) {
        EXPECT_EQ(g_irq_ns, raised_ns) << "the interrupt is taken when it is raised";
    }
}

INSTANTIATE_TEST_SUITE_P(Transfers, SpiStatusPoll,
    ::testing::Values(
        // A stream that keeps the FIFO full, at the panel's rate and slower.
        PollCase{"RunsAt80MHz", &kRunDevice, 160000000, 0, 48, 0},
        PollCase{"BytesAt80MHz", &kByteDevice, 160000000, 0, 48, 0},
        PollCase{"RunsAt40MHz", &kRunDevice, 160000000, 1, 32, 0},
        PollCase{"RunsAt2_5MHz", &kRunDevice, 160000000, 5, 24, 0},
        PollCase{"BytesAt2_5MHz", &kByteDevice, 160000000, 5, 24, 0},
        // 107 ns a byte: byte ends fall between the loop's reads.
        PollCase{"RunsOffTheReadRhythm", &kRunDevice, 150000000, 0, 48, 0},
        PollCase{"BytesOffTheReadRhythm", &kByteDevice, 150000000, 0, 48, 0},
        // Too short to fill the FIFO: only the wait for the end is polled.
        PollCase{"ShortRuns", &kRunDevice, 160000000, 2, 5, 0},
        PollCase{"ShortBytes", &kByteDevice, 160000000, 2, 5, 0},
        // An interrupt in the middle of a wait for room (12.8 us a byte), one
        // 1 ns after a byte ended (the first write comes 50 ns after the
        // start), and one while waiting for the end.
        PollCase{"InterruptWhileWaitingForRoom", &kRunDevice, 160000000, 7, 24, 150003},
        PollCase{"InterruptJustAfterAByteEnded", &kRunDevice, 160000000, 7, 24, 13 * 12800 + 51},
        PollCase{"InterruptWhileWaitingForTheEnd", &kByteDevice, 160000000, 7, 12, 11 * 12800 + 5000},
        PollCase{"InterruptOffTheReadRhythm", &kRunDevice, 150000000, 0, 48, 2013}),
    [](const ::testing::TestParamInfo<PollCase>& info) { return info.param.name; });

// A wait that makes another register access between its status reads is
// not a bare poll: every one of its reads and accesses still happens.
TEST(SpiStatusPoll, LoopThatDoesMoreThanPollKeepsEveryRead) {
    g_end_ns.clear();
    sim_spi_set_device(SimSpi1, &kRunDevice);
    constexpr size_t kBytes = 24;
    std::vector<uint64_t> write_ns;
    std::vector<uint32_t> polls(kBytes, 0); // reads that found no room, per byte
    const DeviceRun run = bus_run([&] {
        opal_hal_spi_acquire(&opal_hal_spi_bus_handle_back_display);
        bus_spi1_set_prescaler(3); // 800 ns a byte: many turns per wait
        opal_delay_ms(1);
        for (size_t i = 0; i < kBytes; i++) {
            while ((uint32_t(SPI1->SR) & SPI_SR_TXP) == 0) {
                polls[i]++;
                (void)uint32_t(GPIOC->IDR);
            }
            spi_txdr_write_8(SPI1, uint8_t(i));
            write_ns.push_back(sim_clock_now_ns());
        }
        while ((uint32_t(SPI1->SR) & SPI_SR_TXC) == 0) {}
        opal_hal_spi_release(&opal_hal_spi_bus_handle_back_display);
    });
    sim_spi_set_device(SimSpi1, nullptr);
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    ASSERT_EQ(g_end_ns.size(), kBytes);
    for (size_t i = 1; i < kBytes; i++) {
        // Read by read: a status read one access after the write, then a
        // status read and a GPIO read per turn until there is room.
        const uint64_t ready = i >= kFifo ? g_end_ns[i - kFifo] : 0;
        uint64_t read = write_ns[i - 1] + kAccessNs;
        uint32_t expected_polls = 0;
        while (read < ready) {
            expected_polls++;
            read += 2 * kAccessNs;
        }
        EXPECT_EQ(polls[i], expected_polls) << "byte " << i;
        EXPECT_EQ(write_ns[i], read + kAccessNs) << "byte " << i;
    }
}

} // namespace
