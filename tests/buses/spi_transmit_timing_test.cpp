// SPI1 transmit timing as the firmware and the attached device see it: bytes
// end back to back at the prescaler's rate, the status follows them, and the
// back panel takes each byte under the DC level it was sent with even when
// nobody looks at the SPI until after DC changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_gpio.h"
#include "opal_hal/opal_hal_resources.h"
#include "opal_hal/opal_hal_spi_config.h"
#include "sim/core/sim_cpu.h"
#include "sim/models/back_panel/back_panel_device.h"
#include "sim/models/buses/sim_spi.h"
#include "tests/buses/bus_fixture.h"

namespace {

std::vector<uint64_t> g_end_ns;

uint8_t record_end(void*, uint8_t, uint64_t end_ns) {
    g_end_ns.push_back(end_ns);
    return 0xFF;
}

struct RateCase {
    uint32_t mbr;
    uint64_t byte_ns; // 8 clocks of 160 MHz / 2^(mbr + 1), rounded up
};

class SpiTransmitRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(SpiTransmitRate, BytesEndBackToBackAndTheStatusFollowsThem) {
    const RateCase c = GetParam();
    g_end_ns.clear();
    const SimSpiDevice device{record_end, nullptr};
    sim_spi_set_device(SimSpi1, &device);
    constexpr int kBytes = 20;
    uint64_t first_write_ns = 0, txc_seen_ns = 0;
    std::vector<uint64_t> txp_seen_ns;
    const DeviceRun run = bus_run([&] {
        opal_hal_spi_acquire(&opal_hal_spi_bus_handle_back_display);
        bus_spi1_set_prescaler(c.mbr);
        for (int i = 0; i < kBytes; i++) {
            bool waited = false;
            while ((uint32_t(SPI1->SR) & SPI_SR_TXP) == 0) waited = true;
            if (waited) txp_seen_ns.push_back(sim_clock_now_ns());
            spi_txdr_write_8(SPI1, uint8_t(i));
            if (i == 0) first_write_ns = sim_clock_now_ns();
        }
        while ((uint32_t(SPI1->SR) & SPI_SR_TXC) == 0) {}
        txc_seen_ns = sim_clock_now_ns();
        opal_hal_spi_release(&opal_hal_spi_bus_handle_back_display);
    });
    sim_spi_set_device(SimSpi1, nullptr);
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    ASSERT_EQ(g_end_ns.size(), size_t(kBytes));
    for (int i = 0; i < kBytes; i++)
        EXPECT_EQ(g_end_ns[i], first_write_ns + uint64_t(i + 1) * c.byte_ns) << "byte " << i;
    // The FIFO holds 8: a byte that finds it full waits for a free place,
    // which the firmware sees with the first status read (25 ns apart) after
    // a byte ended.
    ASSERT_FALSE(txp_seen_ns.empty());
    for (uint64_t seen : txp_seen_ns) {
        const bool after_an_end = std::any_of(
            g_end_ns.begin(), g_end_ns.end(), [seen](uint64_t end) { return seen >= end && seen < end + 25; });
        EXPECT_TRUE(after_an_end) << "free place seen at " << seen << " ns";
    }
    EXPECT_GE(txc_seen_ns, g_end_ns.back());
    EXPECT_LT(txc_seen_ns, g_end_ns.back() + 25);
}

INSTANTIATE_TEST_SUITE_P(Prescalers, SpiTransmitRate,
    ::testing::Values(RateCase{0, 100}, RateCase{1, 200}, RateCase{2, 400}, RateCase{5, 3200}));

TEST(SpiBackPanel, TakesBytesUnderTheDcLevelTheyWereSentWith) {
    sim::back_panel_device_attach("");
    const uint8_t commands[] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F, 0xAF}; // window, display on
    const uint8_t data[] = {0x12, 0x34, 0x56, 0x78};
    const DeviceRun run = bus_run([&] {
        opal_hal_gpio_write(&gpio_back_display_dc, false);
        opal_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
        opal_hal_spi_acquire(&opal_hal_spi_bus_handle_back_display);
        // The commands go into the FIFO and the firmware looks away: no
        // status read until DC is already high.
        for (uint8_t b : commands) spi_txdr_write_8(SPI1, b);
        opal_delay_ms(1);
        opal_hal_gpio_write(&gpio_back_display_dc, true);
        (void)opal_hal_spi_bus_tx(&opal_hal_spi_bus_handle_back_display, data, sizeof data, 0);
        opal_hal_spi_release(&opal_hal_spi_bus_handle_back_display);
    });
    sim::back_panel_device_detach();
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    const sim::BackPanelModel& panel = sim::back_panel_device_model();
    EXPECT_TRUE(panel.faults.empty()) << panel.faults.front();
    EXPECT_EQ(panel.commands, 3u);
    EXPECT_TRUE(panel.display_on);
    EXPECT_EQ(panel.data_bytes, sizeof data);
    for (size_t i = 0; i < sizeof data; i++) EXPECT_EQ(panel.ram[i], data[i]) << "byte " << i;
}

TEST(SpiBackPanel, BytesStillOnTheWireWhenTheRunEndsAreNotTaken) {
    std::string sent;
    const DeviceRun run = bus_run([&] {
        opal_hal_spi_acquire(&opal_hal_spi_bus_handle_back_display);
        for (uint8_t b = 1; b <= 8; b++) spi_txdr_write_8(SPI1, b);
        // Three bytes' time (100 ns each at 80 MHz) after the first write.
        const uint64_t until = sim_clock_now_ns() - 7 * 25 + 300;
        while (sim_clock_now_ns() < until) (void)uint32_t(GPIOC->IDR);
        sent = sim_spi_take_sent(SimSpi1);
    });
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_EQ(sent, std::string("\x01\x02\x03", 3));
}

} // namespace
