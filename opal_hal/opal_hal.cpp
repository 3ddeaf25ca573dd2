// The hardware start-up sequences: the order is the dependency order of the
// modules (clocks before buses before the drivers that use them).

#include "opal_hal.h"

#include "opal_hal_bus.h"
#include "opal_hal_clock.h"
#include "opal_hal_cortex.h"
#include "opal_hal_flash.h"
#include "opal_hal_interrupt.h"
#include "opal_hal_mpu.h"
#include "opal_hal_nvm.h"
#include "opal_hal_os.h"
#include "opal_hal_random.h"
#include "opal_hal_resources.h"
#include "opal_hal_rtc.h"
#include "opal_hal_usb.h"
#include "opal_hal_version.h"

// Entry points of the DMA, SPI, I2C, SD/MMC, serial and audio modules.
void opal_hal_dma_init_early(void);
void opal_hal_dma_deinit_early(void);
void opal_hal_spi_config_init_early(void);
void opal_hal_spi_config_init(void);
void opal_hal_i2c_init_early(void);
void opal_hal_i2c_deinit_early(void);
void opal_hal_i2c_init(void);
void opal_hal_sdmmc_init(bool have_rtos);
void opal_hal_serial_control_init(void);
bool opal_hal_sai_init(void);

void opal_hal_init_early(void) {
    opal_hal_cortex_init_early();
    opal_hal_clock_init_early();
    // Puts every APB peripheral in reset with its clock stopped, so a step that enables one has to
    // come later; an earlier one would be switched off again here.
    opal_hal_bus_init_early();
    opal_hal_dma_init_early();
    opal_hal_resources_init_early();
    opal_hal_os_init();
    opal_hal_spi_config_init_early();
    opal_hal_i2c_init_early();
    opal_hal_rtc_init_early();
    opal_hal_nvm_init_early();
    opal_hal_version_init();
}

void opal_hal_init(void) {
    opal_hal_mpu_init();
    // Raises SystemCoreClock from 4 to 160 MHz. A cortex timer must not span this call: 100 us
    // taken before it is 400 cycles, which pass in 2.5 us afterwards. The call also enables
    // SYSCFG, which must still be held in reset, so running it twice is a failed check.
    opal_hal_clock_init();
    opal_hal_nvm_init();
    opal_hal_sdmmc_init(false);
    opal_hal_random_init();
    opal_hal_serial_control_init();
    opal_hal_rtc_init();
    opal_hal_interrupt_init();
    opal_hal_flash_init();
    opal_hal_spi_config_init();
    opal_hal_i2c_init();
    opal_hal_usb_init();
    (void)opal_hal_sai_init();
}

void opal_hal_deinit_early(void) {
    opal_hal_rtc_deinit_early();
    opal_hal_i2c_deinit_early();
    opal_hal_resources_deinit_early();
    opal_hal_dma_deinit_early();
    // Leaves all APB clocks on and resets released, so enabling an APB peripheral after this step
    // would fail the bus check.
    opal_hal_bus_deinit_early();
    // Changes nothing: the next image inherits the running clock tree.
    opal_hal_clock_deinit_early();
}
