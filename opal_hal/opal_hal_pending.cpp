// Hardware entry points that start-up calls but that this image does not
// build yet.
//
// Every definition here is a placeholder: it does the least that lets the
// runtime start (no hardware is touched). Whoever implements one of these
// functions in its own module deletes its placeholder here in the same
// change; a duplicate shows up as a link error.

#include "opal_hal_serial_control.h"

// Placeholder: there is no serial control yet, so the log has no port.
void opal_hal_serial_control_set_logging_config(OpalHalSerialId id, uint32_t baud_rate) {
    (void)id;
    (void)baud_rate;
}

// Placeholders: the DMA, SPI, I2C, SD/MMC, serial control and audio modules
// are not built yet; the start-up sequences call these.
void opal_hal_dma_init_early(void) {}
void opal_hal_dma_deinit_early(void) {}
void opal_hal_spi_config_init_early(void) {}
void opal_hal_spi_config_init(void) {}
void opal_hal_i2c_init_early(void) {}
void opal_hal_i2c_deinit_early(void) {}
void opal_hal_i2c_init(void) {}
void opal_hal_sdmmc_init(bool have_rtos) { (void)have_rtos; }
void opal_hal_serial_control_init(void) {}
bool opal_hal_sai_init(void) { return true; }
