// The back display's board wiring: DC on PC4, panel supply VCC_EN on PC0,
// frame signal FR on PC5 (rising-edge interrupt), the controller on the SPI1
// handle for the back display (mode 3, transmit only).

#include "applications/services/back_display/back_display_i.h"

#include "lib/opal/core/kernel.h"
#include "opal_hal/opal_hal_gpio.h"
#include "opal_hal/opal_hal_resources.h"
#include "opal_hal/opal_hal_spi.h"
#include "opal_hal/opal_hal_spi_config.h"

namespace {

constexpr uint32_t kSpiTimeoutMs = 100;

const Ssd1320BusOps kBoardOps = {
    [](void*) {
        opal_hal_gpio_init(&gpio_back_display_vcc_en, GpioModeOutputPushPull, GpioPullNo, GpioSpeedMedium);
        opal_hal_gpio_write(&gpio_back_display_vcc_en, false);
        opal_hal_gpio_write(&gpio_back_display_dc, true);
        opal_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
    },
    [](void*, bool data) { opal_hal_gpio_write(&gpio_back_display_dc, data); },
    [](void*, bool on) { opal_hal_gpio_write(&gpio_back_display_vcc_en, on); },
    [](void*) { opal_hal_spi_acquire(&opal_hal_spi_bus_handle_back_display); },
    [](void*, const uint8_t* bytes, size_t length) {
        // Transfer errors are not reported by the controller's bus.
        (void)opal_hal_spi_bus_tx(&opal_hal_spi_bus_handle_back_display, bytes, length, kSpiTimeoutMs);
    },
    [](void*) { opal_hal_spi_release(&opal_hal_spi_bus_handle_back_display); },
    [](void*, uint32_t ms) { opal_delay_ms(ms); },
};

} // namespace

const Ssd1320BusOps* back_display_bus_ops(void** ctx) {
    *ctx = nullptr;
    return &kBoardOps;
}

void back_display_fr_attach(void (*callback)(void* context), void* context) {
    opal_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    opal_hal_gpio_add_int_callback(&gpio_back_display_fr, callback, context);
}
