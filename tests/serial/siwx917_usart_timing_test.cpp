// The SiWx917 model on USART2 answers a byte in its own reaction time from
// that byte's stop bit, however the port hands the bytes over and whatever
// the chip was doing before its last reset.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_gpio.h"
#include "opal_hal/opal_hal_resources.h"
#include "opal_hal/opal_hal_serial.h"
#include "sim/models/siwx917/siwx917_usart_host.h"
#include "tests/buses/bus_fixture.h"

namespace {

uint64_t g_first_answer_us = 0;
std::string g_received;

void on_rx(OpalHalSerialHandle* port, OpalHalSerialRxEvent, void*) {
    if (g_received.empty()) g_first_answer_us = bus_now_us();
    while (opal_hal_serial_rx_available(port)) g_received.push_back(char(opal_hal_serial_rx(port)));
}

void send(OpalHalSerialHandle* port, const std::string& text) {
    opal_hal_serial_tx(port, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 100);
}

// From the moment the byte went into the port to its answer's first byte
// in the receive FIFO: the byte's frame, the chip's 100 us, the answer's
// first frame (at 115200: 87 + 100 + 86 us, give or take the rounding to
// whole microseconds).
constexpr uint64_t kAnswerUs = 273;

TEST(Siwx917OnUsart2Timing, BannerFollowsTheWakeByteInTheChipsReactionTimeAfterBytesSentDuringReset) {
    Siwx917BootloaderHost chip;
    Siwx917UsartHost link(chip);
    uint64_t latency_us = 0;
    std::string banner;
    const DeviceRun run = bus_run([&] {
        opal_hal_gpio_write(&gpio_917_swo, false);
        opal_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
        opal_hal_gpio_write(&gpio_917_rst, false);
        opal_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
        OpalHalSerialHandle port{OpalHalSerialIdUsart2, true};
        opal_hal_serial_init(&port, 115200);
        g_received.clear();
        opal_hal_serial_set_callback(&port, nullptr, on_rx, nullptr);
        opal_hal_serial_async_rx_start(&port, true);
        // A chip held in reset ignores the line: these reach nobody.
        send(&port, "noise");
        opal_delay_ms(5);
        opal_hal_gpio_write(&gpio_917_rst, true);
        opal_delay_ms(50); // the chip's boot
        send(&port, "\r");
        const uint64_t sent_us = bus_now_us();
        opal_delay_ms(30);
        latency_us = g_first_answer_us - sent_us;
        banner = g_received;
        opal_hal_serial_async_rx_stop(&port);
        opal_hal_serial_deinit(&port);
    });
    ASSERT_FALSE(run.crashed) << run.log;
    EXPECT_EQ(banner, "\r\nSiWx917 ROM bootloader (virtual device)\r\nEnter 'U' to continue\r\n");
    EXPECT_GE(latency_us, kAnswerUs - 2);
    EXPECT_LE(latency_us, kAnswerUs + 2);
    EXPECT_EQ(chip.error(), "");
}

} // namespace
