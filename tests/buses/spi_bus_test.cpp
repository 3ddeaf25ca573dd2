// SPI1 with the back display's handle: the preset in the registers, chip
// select around use, the bytes on the wire at the configured clock.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opal_hal/opal_hal_spi_config.h"
#include "sim/models/buses/sim_spi.h"
#include "sim/models/mcu/sim_gpio.h"
#include "tests/buses/bus_fixture.h"

namespace {

// Runs firmware code inside bus_run and judges it afterwards from what was recorded. on_byte,
// attached to SPI1 as its device, appends bytes, chip select levels and end times to the global
// g_received, while the lambda copies registers and pin levels into locals that the expectations
// read once the run is over. The two misuse tests attach no device and look only at whether the
// run crashed.
constexpr uint32_t kPortA = 0;
constexpr uint32_t kCsPin = 6; // PA6

struct Received {
    std::string bytes;
    std::vector<bool> cs_low; // chip select low when each byte completed
    std::vector<uint64_t> end_ns;
};
Received g_received;

// Samples the chip select at the moment the byte ends, so a select raised too early shows up as a
// false entry at that byte's index.
uint8_t on_byte(void*, uint8_t byte, uint64_t end_ns) {
    g_received.bytes.push_back(char(byte));
    g_received.cs_low.push_back(!sim_gpio_level(kPortA, kCsPin));
    g_received.end_ns.push_back(end_ns);
    return 0xFF;
}

TEST(SpiBackDisplay, SendsTheBytesWithChipSelectLowAndRaisesItAfterRelease) {
    // The record is global, so it is emptied before the device is attached.
    g_received = Received{};
    const SimSpiDevice device{on_byte, nullptr};
    sim_spi_set_device(SimSpi1, &device);
    bool ok = false;
    bool cs_high_before = false, cs_high_after = false;
    // cr1_after starts with bit 0, SPE, set, so the check for a disabled SPI fails unless the
    // lambda really stored a register value.
    uint32_t cfg1 = 0, cfg2 = 0, cr1_after = 1;
    const std::string message = "back display frame \x01\x02\xFE";
    const DeviceRun run = bus_run([&] {
        cs_high_before = sim_gpio_level(kPortA, kCsPin);
        opal_hal_spi_acquire(&opal_hal_spi_bus_handle_back_display);
        // Copied while the handle holds the bus, since the preset is what applies between acquire
        // and release.
        cfg1 = SPI1->CFG1;
        cfg2 = SPI1->CFG2;
        ok = opal_hal_spi_bus_tx(
            &opal_hal_spi_bus_handle_back_display, reinterpret_cast<const uint8_t*>(message.data()), message.size(), 0);
        opal_hal_spi_release(&opal_hal_spi_bus_handle_back_display);
        cs_high_after = sim_gpio_level(kPortA, kCsPin);
        cr1_after = SPI1->CR1;
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_TRUE(ok);
    EXPECT_EQ(g_received.bytes, message);
    for (size_t i = 0; i < g_received.cs_low.size(); i++) EXPECT_TRUE(g_received.cs_low[i]) << "byte " << i;
    EXPECT_TRUE(cs_high_before);
    EXPECT_TRUE(cs_high_after);
    EXPECT_EQ(cr1_after & SPI_CR1_SPE, 0u);
    // Master, transmit only, mode 3, software select, MSB first; 8-bit
    // frames, kernel clock / 2, no CRC.
    EXPECT_EQ(
        cfg2 & (SPI_CFG2_MASTER | SPI_CFG2_COMM_Msk | SPI_CFG2_CPOL | SPI_CFG2_CPHA | SPI_CFG2_SSM | SPI_CFG2_LSBFRST),
        SPI_CFG2_MASTER | (1u << SPI_CFG2_COMM_Pos) | SPI_CFG2_CPOL | SPI_CFG2_CPHA | SPI_CFG2_SSM);
    // DSIZE holds the frame length minus one, so 7 means 8 bits.
    EXPECT_EQ(cfg1 & SPI_CFG1_DSIZE_Msk, 7u);
    EXPECT_EQ(cfg1 & SPI_CFG1_MBR_Msk, 0u);
    EXPECT_EQ(cfg1 & SPI_CFG1_CRCEN, 0u);
    // 80 MHz clock: 100 ns a byte, back to back.
    ASSERT_GE(g_received.end_ns.size(), 2u);
    // 8 bits at 80 MHz take 8 * 12.5 = 100 ns; a gap between the bytes would make the difference
    // larger.
    EXPECT_EQ(g_received.end_ns[1] - g_received.end_ns[0], 100u);
}

TEST(SpiBackDisplay, ReleasingAHandleThatDoesNotHoldTheBusStopsTheSystem) {
    const DeviceRun run = bus_run([] { opal_hal_spi_release(&opal_hal_spi_bus_handle_back_display); });
    EXPECT_TRUE(run.crashed);
}

TEST(SpiBackDisplay, EmptyTransmissionStopsTheSystem) {
    const DeviceRun run = bus_run([] {
        opal_hal_spi_acquire(&opal_hal_spi_bus_handle_back_display);
        // The pointer is valid, so the zero size is the only thing wrong with the call.
        const uint8_t b = 0;
        (void)opal_hal_spi_bus_tx(&opal_hal_spi_bus_handle_back_display, &b, 0, 0);
    });
    EXPECT_TRUE(run.crashed);
}

} // namespace
