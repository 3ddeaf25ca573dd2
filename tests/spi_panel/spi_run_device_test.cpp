// Devices on SPI1 that take the sent bytes in runs: they get every completed
// byte in order with its own end time, at the moment someone outside the bus
// looks, and nothing is lost when far more is sent than the model keeps
// between looks. Devices that take single bytes get the same.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_spi_config.h"
#include "sim/core/sim_cpu.h"
#include "sim/models/buses/sim_spi.h"
#include "tests/buses/bus_fixture.h"

namespace {

constexpr uint64_t kByteNs = 100; // 80 MHz

struct Received {
    std::string bytes;
    std::vector<uint64_t> end_ns;
};
Received g_got;

void take_run(void*, const uint8_t* bytes, const uint64_t* end_ns, size_t n) {
    g_got.bytes.append(reinterpret_cast<const char*>(bytes), n);
    g_got.end_ns.insert(g_got.end_ns.end(), end_ns, end_ns + n);
}
uint8_t take_byte(void*, uint8_t byte, uint64_t end_ns) {
    g_got.bytes.push_back(char(byte));
    g_got.end_ns.push_back(end_ns);
    return 0xFF;
}
const SimSpiDevice kRunDevice{nullptr, nullptr, take_run};
const SimSpiDevice kByteDevice{take_byte, nullptr};

TEST(SpiRunDevice, GetsTheCompletedBytesWhenSomeoneLooks) {
    g_got = Received{};
    sim_spi_set_device(SimSpi1, &kRunDevice);
    uint64_t first_write_ns = 0;
    size_t before_look = 0;
    Received after_early_look, after_look;
    const DeviceRun run = bus_run([&] {
        opal_hal_spi_acquire(&opal_hal_spi_bus_handle_back_display);
        for (uint8_t b = 1; b <= 8; b++) {
            spi_txdr_write_8(SPI1, b);
            if (b == 1) first_write_ns = sim_clock_now_ns();
        }
        // Five bytes' time after the first write.
        while (sim_clock_now_ns() < first_write_ns + 5 * kByteNs) (void)uint32_t(GPIOC->IDR);
        (void)uint32_t(SPI1->SR);
        before_look = g_got.bytes.size();
        // A look at an earlier moment hands over only what had ended by then.
        sim_spi_settle(SimSpi1, first_write_ns + 2 * kByteNs);
        after_early_look = g_got;
        sim_spi_settle(SimSpi1, sim_clock_now_ns());
        after_look = g_got;
        while ((uint32_t(SPI1->SR) & SPI_SR_TXC) == 0) {}
        opal_hal_spi_release(&opal_hal_spi_bus_handle_back_display);
    });
    sim_spi_set_device(SimSpi1, nullptr); // hands over the rest
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_EQ(before_look, 0u) << "a status read alone hands nothing to a device that takes runs";
    EXPECT_EQ(after_early_look.bytes, std::string("\x01\x02", 2));
    EXPECT_EQ(after_look.bytes, std::string("\x01\x02\x03\x04\x05", 5));
    ASSERT_EQ(g_got.bytes, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    for (size_t i = 0; i < 8; i++) EXPECT_EQ(g_got.end_ns[i], first_write_ns + (i + 1) * kByteNs) << "byte " << i;
}

struct StreamCase {
    const char* name;
    const SimSpiDevice* device;
    size_t bytes;
};

class SpiLongStream : public ::testing::TestWithParam<StreamCase> {};

// Several times what the model keeps between looks, in one transmission
// nobody looks at until it is over.
TEST_P(SpiLongStream, ArrivesWholeInOrderAndBackToBack) {
    const StreamCase c = GetParam();
    g_got = Received{};
    std::string pattern(c.bytes, '\0');
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = char((i * 131 + i / 256) & 0xFF);
    sim_spi_set_device(SimSpi1, c.device);
    std::string sent;
    const DeviceRun run = bus_run([&] {
        opal_hal_spi_acquire(&opal_hal_spi_bus_handle_back_display);
        (void)opal_hal_spi_bus_tx(
            &opal_hal_spi_bus_handle_back_display, reinterpret_cast<const uint8_t*>(pattern.data()), pattern.size(), 0);
        opal_hal_spi_release(&opal_hal_spi_bus_handle_back_display);
        sent = sim_spi_take_sent(SimSpi1);
    });
    sim_spi_set_device(SimSpi1, nullptr);
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_TRUE(g_got.bytes == pattern) << "got " << g_got.bytes.size() << " of " << pattern.size() << " bytes";
    EXPECT_TRUE(sent == pattern) << "sent record holds " << sent.size() << " bytes";
    ASSERT_EQ(g_got.end_ns.size(), pattern.size());
    size_t gaps = 0;
    for (size_t i = 1; i < g_got.end_ns.size(); i++) gaps += g_got.end_ns[i] - g_got.end_ns[i - 1] != kByteNs;
    EXPECT_EQ(gaps, 0u) << "the polled stream keeps the FIFO from running dry";
}

INSTANTIATE_TEST_SUITE_P(Devices, SpiLongStream,
    ::testing::Values(StreamCase{"Runs", &kRunDevice, 40000}, StreamCase{"Bytes", &kByteDevice, 40000}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

} // namespace
