// The device's pin map.

#include "opal_hal_resources.h"

// Defines each pin as a port and a one-bit mask, which other modules pass by address to the GPIO
// functions. The mask is stored rather than the pin number: PIN(3) is 1 << 3 = 0x0008, and PIN(15)
// is 0x8000, the highest that fits the 16-bit cast.
#define PIN(n) uint16_t(1u << (n))

const GpioPin gpio_front_display_scan_latch = {GPIOA, PIN(1)};
const GpioPin gpio_usart2_tx = {GPIOA, PIN(2)};
const GpioPin gpio_usart2_rx = {GPIOA, PIN(3)};
// opal_hal_power_reset_917 drives this line together with gpio_917_swo and leaves both in analog
// mode.
const GpioPin gpio_917_rst = {GPIOA, PIN(4)};
const GpioPin gpio_back_display_spi_sclk = {GPIOA, PIN(5)};
const GpioPin gpio_back_display_cs = {GPIOA, PIN(6)};
const GpioPin gpio_back_display_spi_sdin = {GPIOA, PIN(7)};
// opal_hal_sai_init moves this pin and the next two to the SAI1 alternate function.
const GpioPin gpio_i2s_sck = {GPIOA, PIN(8)};
const GpioPin gpio_i2s_fs = {GPIOA, PIN(9)};
const GpioPin gpio_i2s_sd = {GPIOA, PIN(10)};
const GpioPin gpio_usb_dm = {GPIOA, PIN(11)};
const GpioPin gpio_usb_dp = {GPIOA, PIN(12)};
const GpioPin gpio_ucpd_cc1 = {GPIOA, PIN(15)};
const GpioPin gpio_front_display_le_ospi_d1 = {GPIOB, PIN(0)};
const GpioPin gpio_front_display_sdi_ospi_d0 = {GPIOB, PIN(1)};
const GpioPin gpio_front_display_gclk = {GPIOB, PIN(2)};
const GpioPin gpio_usart1_rts = {GPIOB, PIN(3)};
const GpioPin gpio_usart1_cts = {GPIOB, PIN(4)};
const GpioPin gpio_usart1_tx = {GPIOB, PIN(6)};
const GpioPin gpio_usart1_rx = {GPIOB, PIN(7)};
const GpioPin gpio_i2c_scl = {GPIOB, PIN(8)};
const GpioPin gpio_i2c_sda = {GPIOB, PIN(9)};
const GpioPin gpio_front_display_dclk_ospi_clk = {GPIOB, PIN(10)};
const GpioPin gpio_front_display_power_en = {GPIOB, PIN(12)};
const GpioPin gpio_front_display_scan_clk = {GPIOB, PIN(13)};
const GpioPin gpio_ucpd_cc2 = {GPIOB, PIN(15)};
const GpioPin gpio_back_display_vcc_en = {GPIOC, PIN(0)};
const GpioPin gpio_front_display_scan_sdi = {GPIOC, PIN(1)};
const GpioPin gpio_log_usart_rx = {GPIOC, PIN(2)};
const GpioPin gpio_log_usart_tx = {GPIOC, PIN(3)};
const GpioPin gpio_back_display_dc = {GPIOC, PIN(4)};
const GpioPin gpio_back_display_fr = {GPIOC, PIN(5)};
const GpioPin gpio_bq25798_irq = {GPIOC, PIN(6)};
const GpioPin gpio_917_swo = {GPIOC, PIN(7)};
// The six card pins span ports C and D; opal_hal_sdmmc_init_card switches them together.
const GpioPin gpio_sd_card_d0 = {GPIOC, PIN(8)};
const GpioPin gpio_sd_card_d1 = {GPIOC, PIN(9)};
const GpioPin gpio_sd_card_d2 = {GPIOC, PIN(10)};
const GpioPin gpio_sd_card_d3 = {GPIOC, PIN(11)};
const GpioPin gpio_sd_card_ck = {GPIOC, PIN(12)};
const GpioPin gpio_sd_card_cmd = {GPIOD, PIN(2)};
// opal_hal_sai_init hands this pin to the NS4168 driver.
const GpioPin gpio_audio_en = {GPIOH, PIN(3)};
