// Back display service with its board wiring on the virtual device: the
// controller's bytes cross the SPI1 model with the DC line as the GPIO model
// holds it, and FR edges come through the EXTI line of PC5.

#include "applications/services/back_display/back_display_i.h"
#include "lib/opal/core/kernel.h"
#include "lib/opal/core/record.h"
#include "lib/opal/core/thread.h"
#include "opal_hal/opal_hal_clock.h"
#include "opal_hal/opal_hal_interrupt.h"
#include "opal_hal/opal_hal_resources.h"
#include "opal_hal/opal_hal_spi_config.h"
#include "sim/models/back_panel/back_panel_device.h"
#include "sim/models/back_panel/back_panel_model.h"
#include "sim/models/buses/sim_spi.h"
#include "sim/models/mcu/sim_gpio.h"
#include "tests/storage/storage_service_fixture.h"

#include <gtest/gtest.h>

#include <vector>
#include "tests/test_out.h"

namespace {

using namespace storage_test;

constexpr uint32_t kPortA = 0, kPortC = 2;
constexpr uint32_t kPinCs = 6, kPinVccEn = 0, kPinDc = 4, kPinFr = 5;

sim::BackPanelModel panel;
uint32_t bytes_without_cs = 0;

uint8_t panel_on_byte(void*, uint8_t byte, uint64_t) {
    if (sim_gpio_level(kPortA, kPinCs)) bytes_without_cs++;
    sim::back_panel_receive(panel, sim_gpio_level(kPortC, kPinDc), &byte, 1);
    return 0xFF;
}

void pulse_fr() {
    sim_gpio_drive(kPortC, kPinFr, true);
    opal_delay_ms(2);
    sim_gpio_drive(kPortC, kPinFr, false);
    opal_delay_ms(1);
}

// The HAL start-up the service relies on (pins, interrupts, SPI1, clocks),
// then the service as the service table starts it.
BackDisplaySrv* start_service() {
    opal_hal_resources_init_early();
    opal_hal_interrupt_init(); // the EXTI lines of the FR signal
    opal_hal_spi_config_init_early();
    opal_hal_clock_init();
    sim_gpio_drive(kPortC, kPinFr, false);
    OpalThread* srv = opal_thread_alloc_service("BackDisplaySrv", 4096, back_display_srv, nullptr);
    opal_thread_set_appid(srv, "back_display");
    opal_thread_start(srv);
    return static_cast<BackDisplaySrv*>(opal_record_open("back_display"));
}

class BackDisplayBoard : public ::testing::Test {
protected:
    void SetUp() override { card.create(); }
    void TearDown() override { card.remove_if_passed(); }
    HostCard card;
};

TEST_F(BackDisplayBoard, FrameCrossesTheSpiBusOnTheFrEdge) {
    sim::back_panel_reset(panel);
    const SimSpiDevice device{panel_on_byte, nullptr};
    sim_spi_set_device(SimSpi1, &device);
    bool supply_on = false;
    uint32_t writes_before_edge = 0, writes_after_edge = 0, writes_after_idle_edge = 0;
    std::vector<uint8_t> frame(kBackDisplayL8Bytes);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 29 + i / 160);

    const DeviceRun run = with_storage([&](Storage*) {
        BackDisplaySrv* display = start_service();
        supply_on = sim_gpio_level(kPortC, kPinVccEn);
        back_display_draw(display, frame.data());
        opal_delay_ms(5);
        writes_before_edge = panel.frame_writes;
        pulse_fr();
        opal_delay_ms(10); // 6406 bytes at 80 MHz
        writes_after_edge = panel.frame_writes;
        pulse_fr();
        opal_delay_ms(10);
        writes_after_idle_edge = panel.frame_writes;
        opal_record_close("back_display");
    });
    sim_spi_set_device(SimSpi1, nullptr);
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_EQ(run.outcome, "idle") << run.crash_message;
    EXPECT_TRUE(panel.faults.empty()) << panel.faults.front();
    EXPECT_EQ(bytes_without_cs, 0u);
    EXPECT_TRUE(supply_on);
    EXPECT_TRUE(panel.display_on);
    EXPECT_EQ(panel.contrast, 7) << "automatic brightness at light level 0";
    EXPECT_EQ(writes_after_edge, writes_before_edge + 1);
    EXPECT_EQ(writes_after_idle_edge, writes_after_edge);
    const std::vector<uint8_t> seen = sim::back_panel_nibbles(panel);
    for (size_t i = 0; i < frame.size(); i++) ASSERT_EQ(seen[i], frame[i] >> 4) << "pixel " << i;
}

// The panel as the virtual device wires it: pictures as PNG files whenever
// they change, the last one showing the frame.
TEST_F(BackDisplayBoard, PanelOnTheDeviceWritesEachChangedPicture) {
    const std::string dir = bramble_test_out().string() + "/back_panel_device";
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    sim::back_panel_device_attach(dir);
    write_host_file(card.ext() / "apps_data" / "back_display" / "config.json", R"({"brightness": 100})");
    std::vector<uint8_t> frame(kBackDisplayL8Bytes);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>((i % 160) * 255 / 159);
    const DeviceRun run = with_storage([&](Storage*) {
        BackDisplaySrv* display = start_service();
        back_display_draw(display, frame.data());
        opal_delay_ms(5);
        pulse_fr();
        opal_delay_ms(10);
        opal_record_close("back_display");
    });
    sim::back_panel_device_detach();
    ASSERT_FALSE(run.crashed) << run.crash_message;
    std::string error;
    ASSERT_TRUE(sim::back_panel_device_ok(&error)) << error;
    const auto& written = sim::back_panel_device_pictures().written;
    ASSERT_GE(written.size(), 2u);
    int w = 0, h = 0, ch = 0;
    std::vector<uint8_t> px;
    ASSERT_TRUE(sim::panel_png_read(written[written.size() - 2], &w, &h, &ch, &px));
    ASSERT_EQ(w, 160);
    ASSERT_EQ(h, 80);
    // Contrast 118 of 255 (brightness 100) on the grey table's level of each nibble.
    const uint8_t grey[16] = {
        0, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F};
    for (size_t i = 0; i < frame.size(); i++)
        ASSERT_EQ(px[i], grey[frame[i] >> 4] * 255 / 63 * 118 / 255) << "pixel " << i;
    ASSERT_TRUE(sim::panel_png_read(written.back(), &w, &h, &ch, &px));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 320);
}

// The panel on the device raises FR by itself once per refresh period while
// the display is on: each edge carries the newest frame drawn since the last
// write, and edges without a new frame write nothing.
TEST_F(BackDisplayBoard, PanelOnTheDeviceRaisesFrEachRefreshPeriod) {
    sim::back_panel_device_attach("");
    uint32_t after_start = 0, after_first = 0, after_burst = 0, after_quiet = 0;
    std::vector<uint8_t> a(kBackDisplayL8Bytes, 0x30), b(kBackDisplayL8Bytes, 0x90), c(kBackDisplayL8Bytes, 0xE0);
    std::vector<uint8_t> shown_after_burst;
    const DeviceRun run = with_storage([&](Storage*) {
        BackDisplaySrv* display = start_service();
        opal_delay_ms(40);
        after_start = sim::back_panel_device_model().frame_writes;
        back_display_draw(display, a.data());
        opal_delay_ms(17 + 10); // the next edge, then the 6406-byte write
        after_first = sim::back_panel_device_model().frame_writes;
        back_display_draw(display, b.data());
        back_display_draw(display, c.data());
        opal_delay_ms(17 + 10);
        after_burst = sim::back_panel_device_model().frame_writes;
        shown_after_burst = sim::back_panel_nibbles(sim::back_panel_device_model());
        opal_delay_ms(100); // six edges, nothing new to draw
        after_quiet = sim::back_panel_device_model().frame_writes;
        opal_record_close("back_display");
    });
    sim::back_panel_device_detach();
    ASSERT_FALSE(run.crashed) << run.crash_message << run.log;
    EXPECT_TRUE(sim::back_panel_device_model().faults.empty());
    EXPECT_EQ(after_first, after_start + 1);
    EXPECT_EQ(after_burst, after_first + 1) << "two frames between edges: one write";
    ASSERT_EQ(shown_after_burst.size(), c.size());
    EXPECT_EQ(shown_after_burst[0], 0xE) << "the write carries the newest frame";
    EXPECT_EQ(shown_after_burst.back(), 0xE);
    EXPECT_EQ(after_quiet, after_burst);
}

} // namespace
