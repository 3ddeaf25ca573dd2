// SPI: acquire/release around use and polled transmission.

#include "opal_hal_spi.h"

#include "lib/opal/core/check.h"

// Runs SPI transfers over shared buses, leaving locking, clocks and pins to the callbacks of the
// bus and the handle. Buses and handles are initialised first; then a driver acquires a handle,
// transmits and releases it. The bus's current_handle ties these steps together: acquire sets it
// under the bus lock, while transmit and release check it. A preset is written to the registers
// while the peripheral is disabled.
void opal_hal_spi_bus_init(OpalHalSpiBus* bus) {
    opal_check(bus != nullptr);
    bus->callback(bus, OpalHalSpiBusEventInit);
}

void opal_hal_spi_bus_handle_init(OpalHalSpiBusHandle* handle) {
    opal_check(handle != nullptr);
    handle->callback(handle, OpalHalSpiBusHandleEventInit);
}

// Blocks as long as the bus callback's lock does. The bus is activated before the handle, so the
// handle's callback can work on a running peripheral.
void opal_hal_spi_acquire(OpalHalSpiBusHandle* handle) {
    opal_check(handle != nullptr);
    OpalHalSpiBus* bus = handle->bus;
    bus->callback(bus, OpalHalSpiBusEventLock);
    bus->callback(bus, OpalHalSpiBusEventActivate);
    opal_check(bus->current_handle == nullptr, "SPI: bus held without its lock");
    bus->current_handle = handle;
    handle->callback(handle, OpalHalSpiBusHandleEventActivate);
}

void opal_hal_spi_release(OpalHalSpiBusHandle* handle) {
    opal_check(handle != nullptr);
    OpalHalSpiBus* bus = handle->bus;
    opal_check(bus->current_handle == handle, "SPI: release of a handle that does not hold the bus");
    handle->callback(handle, OpalHalSpiBusHandleEventDeactivate);
    // Cleared before the unlock, since the next holder's acquire stops the system if it still
    // finds a handle here.
    bus->current_handle = nullptr;
    bus->callback(bus, OpalHalSpiBusEventDeactivate);
    bus->callback(bus, OpalHalSpiBusEventUnlock);
}

bool opal_hal_spi_bus_tx(OpalHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout) {
    (void)timeout;
    opal_check(handle != nullptr && handle->bus->current_handle == handle, "SPI: handle does not hold the bus");
    opal_check(buffer != nullptr && size != 0);
    SPI_TypeDef* spi = handle->bus->spi;
    for (size_t i = 0; i < size; i++) {
        while ((uint32_t(spi->SR) & SPI_SR_TXP) == 0) {}
        spi_txdr_write_8(spi, buffer[i]);
    }
    while ((uint32_t(spi->SR) & SPI_SR_TXC) == 0) {}
    spi->IFCR = SPI_IFCR_OVRC;
    return true;
}

void opal_hal_spi_apply_preset(SPI_TypeDef* spi, const OpalHalSpiBusCfg* preset) {
    opal_check((uint32_t(spi->CR1) & SPI_CR1_SPE) == 0, "SPI: preset on an enabled peripheral");
    spi->CFG1 = (uint32_t(spi->CFG1) & ~(SPI_CFG1_MBR_Msk | SPI_CFG1_CRCEN | SPI_CFG1_DSIZE_Msk)) |
                ((preset->baud_prescaller << SPI_CFG1_MBR_Pos) & SPI_CFG1_MBR_Msk) | preset->crc_mode |
                ((preset->data_width << SPI_CFG1_DSIZE_Pos) & SPI_CFG1_DSIZE_Msk);
    // Software slave select: a master keeps its internal select level high.
    const bool master = preset->mode == SPI_CFG2_MASTER;
    spi->CR1 = (uint32_t(spi->CR1) & ~SPI_CR1_SSI) | (preset->nss_mode == SPI_CFG2_SSM && master ? SPI_CR1_SSI : 0u);
    constexpr uint32_t cfg2_fields =
        SPI_CFG2_SSM | SPI_CFG2_COMM_Msk | SPI_CFG2_MASTER | SPI_CFG2_CPOL | SPI_CFG2_CPHA | SPI_CFG2_LSBFRST;
    spi->CFG2 = (uint32_t(spi->CFG2) & ~cfg2_fields) | preset->nss_mode |
                ((preset->transfer_dir << SPI_CFG2_COMM_Pos) & SPI_CFG2_COMM_Msk) | preset->mode |
                preset->clk_polarity | preset->clk_phase | preset->bit_order;
    // Half duplex: the master transmits.
    const bool half_duplex = preset->transfer_dir == 3u;
    spi->CR1 = (uint32_t(spi->CR1) & ~SPI_CR1_HDDIR) | (half_duplex ? SPI_CR1_HDDIR : 0u);
    if (preset->crc_mode == SPI_CFG1_CRCEN) spi->CRCPOLY = preset->crc_poly;
}
