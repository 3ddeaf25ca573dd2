// The SiWx917 model on USART2: the firmware releases the chip from reset
// with boot-select low or high and talks to its bootloader through the port.

#include <gtest/gtest.h>

#include <string>

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_gpio.h"
#include "opal_hal/opal_hal_resources.h"
#include "opal_hal/opal_hal_serial.h"
#include "sim/models/siwx917/siwx917_usart_host.h"
#include "tests/buses/bus_fixture.h"

namespace {

// The receive callback moves the bytes out of the 8-byte FIFO as they come.
std::string g_received;

void on_rx(OpalHalSerialHandle* port, OpalHalSerialRxEvent, void*) {
    while (opal_hal_serial_rx_available(port)) g_received.push_back(char(opal_hal_serial_rx(port)));
}

// Everything the port receives within `ms`.
std::string receive_for(uint32_t ms) {
    opal_delay_ms(ms);
    std::string got;
    got.swap(g_received);
    return got;
}

void send(OpalHalSerialHandle* port, const std::string& text) {
    opal_hal_serial_tx(port, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 100);
}

struct Session {
    std::string banner;
    std::string menu;
};

Session talk_after_reset(bool boot_select_low) {
    Session s;
    opal_hal_gpio_write(&gpio_917_swo, !boot_select_low);
    opal_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
    opal_hal_gpio_write(&gpio_917_rst, false);
    opal_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
    opal_delay_ms(5);
    opal_hal_gpio_write(&gpio_917_rst, true);
    OpalHalSerialHandle port{OpalHalSerialIdUsart2, true};
    opal_hal_serial_init(&port, 115200);
    g_received.clear();
    opal_hal_serial_set_callback(&port, nullptr, on_rx, nullptr);
    opal_hal_serial_async_rx_start(&port, true);
    opal_delay_ms(50); // the chip's boot
    send(&port, "\r");
    s.banner = receive_for(30);
    send(&port, "U");
    s.menu = receive_for(50);
    opal_hal_serial_async_rx_stop(&port);
    opal_hal_serial_deinit(&port);
    return s;
}

TEST(Siwx917OnUsart2, BootSelectLowWakesTheBootloaderWhichAnswersOverThePort) {
    Siwx917BootloaderHost chip;
    Siwx917UsartHost link(chip);
    Session s;
    const DeviceRun run = bus_run([&] { s = talk_after_reset(true); });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(s.banner, "\r\nSiWx917 ROM bootloader (virtual device)\r\nEnter 'U' to continue\r\n");
    EXPECT_FALSE(s.menu.empty());
    EXPECT_EQ(chip.error(), "");
}

TEST(Siwx917OnUsart2, BootSelectHighRunsTheFirmwareAndTheLineStaysQuiet) {
    Siwx917BootloaderHost chip;
    Siwx917UsartHost link(chip);
    Session s;
    const DeviceRun run = bus_run([&] { s = talk_after_reset(false); });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(s.banner, "");
    EXPECT_EQ(s.menu, "");
}

} // namespace
