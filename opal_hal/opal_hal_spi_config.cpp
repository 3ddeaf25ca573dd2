// SPI buses and the back display's handle: their bus and handle events.

#include "opal_hal_spi_config.h"

#include "opal_hal_bus.h"
#include "opal_hal_resources.h"

#include "lib/opal/core/base.h"
#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "lib/opal/core/mutex.h"

namespace {

constexpr const char* kTag = "OpalHalSpiConfig";

// Pairs a bus with what its events need. The mutex is null until the bus's Init event.
struct SpiBusPort {
    OpalHalSpiBus* bus;
    OpalHalBus clock;
    OpalMutex* mutex;
};

void spi_bus_event(OpalHalSpiBus* bus, OpalHalSpiBusEvent event);

SpiBusPort spi_bus_ports[] = {
    {&opal_hal_spi_bus_1, OpalHalBusSPI1, nullptr},
    {&opal_hal_spi_bus_2, OpalHalBusSPI2, nullptr},
};

// Matches by address, so a bus missing from the table stops the system.
SpiBusPort& port_of(OpalHalSpiBus* bus) {
    for (SpiBusPort& port : spi_bus_ports) {
        if (port.bus == bus) return port;
    }
    opal_crash("SPI: unknown bus");
}

void spi_bus_event(OpalHalSpiBus* bus, OpalHalSpiBusEvent event) {
    SpiBusPort& port = port_of(bus);
    switch (event) {
    case OpalHalSpiBusEventInit:
        port.mutex = opal_mutex_alloc(OpalMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case OpalHalSpiBusEventDeinit:
        opal_mutex_free(port.mutex);
        port.mutex = nullptr;
        break;
    // Waits without limit, so a holder that does not release blocks other users of the bus.
    case OpalHalSpiBusEventLock: opal_check(opal_mutex_acquire(port.mutex, OpalWaitForever) == OpalStatusOk); break;
    case OpalHalSpiBusEventUnlock: opal_check(opal_mutex_release(port.mutex) == OpalStatusOk); break;
    // The clock must run before the handle's Activate event touches the SPI registers.
    case OpalHalSpiBusEventActivate: opal_hal_bus_enable(port.clock); break;
    case OpalHalSpiBusEventDeactivate: opal_hal_bus_disable(port.clock); break;
    }
}

void back_display_event(OpalHalSpiBusHandle* handle, OpalHalSpiBusHandleEvent event) {
    SPI_TypeDef* spi = handle->bus->spi;
    switch (event) {
    case OpalHalSpiBusHandleEventInit:
        // The level is set high before the pin becomes an output, so the display is not selected
        // by a brief low.
        opal_hal_gpio_write(handle->cs, true);
        opal_hal_gpio_init(handle->cs, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
        opal_hal_gpio_init_ex(handle->mosi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5SPI1);
        opal_hal_gpio_init_ex(handle->sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5SPI1);
        break;
    case OpalHalSpiBusHandleEventActivate:
        // The preset must come before SPE, since applying it to an enabled peripheral stops the
        // system.
        opal_hal_spi_apply_preset(spi, &opal_hal_spi_preset_back_display);
        spi->CR1 = uint32_t(spi->CR1) | SPI_CR1_SPE;
        // The master start bit takes effect with the peripheral enabled, so it follows SPE in a
        // separate write.
        spi->CR1 = uint32_t(spi->CR1) | SPI_CR1_CSTART;
        // Selected last, when clock polarity and phase are already in force.
        opal_hal_gpio_write(handle->cs, false);
        break;
    case OpalHalSpiBusHandleEventDeactivate:
        // Deselected before the peripheral is disabled, so the display ignores any change on the
        // clock line.
        opal_hal_gpio_write(handle->cs, true);
        spi->CR1 = uint32_t(spi->CR1) & ~SPI_CR1_SPE;
        break;
    case OpalHalSpiBusHandleEventDeinit:
        opal_hal_gpio_write(handle->cs, true);
        opal_hal_gpio_init(handle->cs, GpioModeAnalog, GpioPullUp, GpioSpeedLow);
        break;
    }
}

} // namespace

OpalHalSpiBus opal_hal_spi_bus_1 = {SPI1, spi_bus_event, nullptr};
OpalHalSpiBus opal_hal_spi_bus_2 = {SPI2, spi_bus_event, nullptr};

// With both clock bits set the clock idles high and data is sampled on the second edge. The clock
// is half the kernel clock, from 2^(0 + 1). CRC is off, so crc_poly is not written.
const OpalHalSpiBusCfg opal_hal_spi_preset_back_display = {
    .mode = SPI_CFG2_MASTER,
    .transfer_dir = 1u, // transmit only
    .data_width = 7u,   // 8-bit frames
    .clk_polarity = SPI_CFG2_CPOL,
    .clk_phase = SPI_CFG2_CPHA,
    .nss_mode = SPI_CFG2_SSM,
    .baud_prescaller = 0u,
    .bit_order = 0u,
    .crc_mode = 0u,
    .crc_poly = 7u,
};

// There is no input pin, which fits the transmit-only preset.
OpalHalSpiBusHandle opal_hal_spi_bus_handle_back_display = {&opal_hal_spi_bus_1, back_display_event, nullptr,
    &gpio_back_display_spi_sdin, &gpio_back_display_spi_sclk, &gpio_back_display_cs};

// Must run before the first acquire, which needs the mutexes created here.
void opal_hal_spi_config_init_early(void) {
    opal_hal_spi_bus_init(&opal_hal_spi_bus_1);
    opal_hal_spi_bus_init(&opal_hal_spi_bus_2);
    opal_hal_spi_bus_handle_init(&opal_hal_spi_bus_handle_back_display);
}

void opal_hal_spi_config_init(void) { OPAL_LOG_I(kTag, "Init OK"); }
