// Bus and serial-port test fixture.

#include "tests/buses/bus_fixture.h"

#include "opal_hal/opal_hal_clock.h"
#include "opal_hal/opal_hal_dma.h"
#include "opal_hal/opal_hal_i2c_config.h"
#include "opal_hal/opal_hal_spi_config.h"
#include "opal_hal/regs/spi.h"

DeviceRun bus_run(std::function<void()> body, DeviceRunOptions options) {
    return hal_run(
        SimMcuConfig{},
        [body = std::move(body)] {
            hal_bring_up_early();
            opal_hal_dma_init_early();
            opal_hal_i2c_init_early();
            opal_hal_spi_config_init_early();
            // As in the Init thread: the clock tree to 160 MHz (PLL1, also the
            // SAI's kernel clock) before any divider is computed.
            opal_hal_clock_init();
            body();
        },
        std::move(options));
}

uint64_t bus_now_us() { return device_now_ns() / 1000; }

void bus_spi1_set_prescaler(uint32_t mbr) {
    SPI1->CR1 = uint32_t(SPI1->CR1) & ~SPI_CR1_SPE;
    SPI1->CFG1 = (uint32_t(SPI1->CFG1) & ~SPI_CFG1_MBR_Msk) | (mbr << SPI_CFG1_MBR_Pos);
    SPI1->CR1 = uint32_t(SPI1->CR1) | SPI_CR1_SPE;
    SPI1->CR1 = uint32_t(SPI1->CR1) | SPI_CR1_CSTART;
}
