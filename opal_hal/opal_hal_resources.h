// The device's pin map and the early set-up of the GPIO ports and the
// external-interrupt vectors.
#pragma once

#include "opal_hal_gpio.h"

// GPIO port clocks A to J on; EXTI0..EXTI15 enabled at preemption priority 10.
void opal_hal_resources_init_early(void);
// GPIO port clocks off again.
void opal_hal_resources_deinit_early(void);

// Every pin the system uses.
extern const GpioPin gpio_front_display_scan_latch;    // PA1  scan-line latch (timer output)
extern const GpioPin gpio_usart2_tx;                   // PA2
extern const GpioPin gpio_usart2_rx;                   // PA3
extern const GpioPin gpio_917_rst;                     // PA4  SiWx917 reset
extern const GpioPin gpio_back_display_spi_sclk;       // PA5
extern const GpioPin gpio_back_display_cs;             // PA6
extern const GpioPin gpio_back_display_spi_sdin;       // PA7
extern const GpioPin gpio_i2s_sck;                     // PA8
extern const GpioPin gpio_i2s_fs;                      // PA9
extern const GpioPin gpio_i2s_sd;                      // PA10
extern const GpioPin gpio_usb_dm;                      // PA11
extern const GpioPin gpio_usb_dp;                      // PA12
extern const GpioPin gpio_ucpd_cc1;                    // PA15
extern const GpioPin gpio_front_display_le_ospi_d1;    // PB0  latch enable (OCTOSPI data 1)
extern const GpioPin gpio_front_display_sdi_ospi_d0;   // PB1 serial data (OCTOSPI data 0)
extern const GpioPin gpio_front_display_gclk;          // PB2  grey-scale clock
extern const GpioPin gpio_usart1_rts;                  // PB3
extern const GpioPin gpio_usart1_cts;                  // PB4
extern const GpioPin gpio_usart1_tx;                   // PB6
extern const GpioPin gpio_usart1_rx;                   // PB7
extern const GpioPin gpio_i2c_scl;                     // PB8
extern const GpioPin gpio_i2c_sda;                     // PB9
extern const GpioPin gpio_front_display_dclk_ospi_clk; // PB10 data clock (OCTOSPI clock)
extern const GpioPin gpio_front_display_power_en;      // PB12
extern const GpioPin gpio_front_display_scan_clk;      // PB13 scan shift-register clock
extern const GpioPin gpio_ucpd_cc2;                    // PB15
extern const GpioPin gpio_back_display_vcc_en;         // PC0
extern const GpioPin gpio_front_display_scan_sdi;      // PC1  scan shift-register data
extern const GpioPin gpio_log_usart_rx;                // PC2
extern const GpioPin gpio_log_usart_tx;                // PC3
extern const GpioPin gpio_back_display_dc;             // PC4
extern const GpioPin gpio_back_display_fr;             // PC5  frame signal
extern const GpioPin gpio_bq25798_irq;                 // PC6  charger interrupt
extern const GpioPin gpio_917_swo;                     // PC7  SiWx917 trace output / boot select
extern const GpioPin gpio_sd_card_d0;                  // PC8
extern const GpioPin gpio_sd_card_d1;                  // PC9
extern const GpioPin gpio_sd_card_d2;                  // PC10
extern const GpioPin gpio_sd_card_d3;                  // PC11
extern const GpioPin gpio_sd_card_ck;                  // PC12
extern const GpioPin gpio_sd_card_cmd;                 // PD2
extern const GpioPin gpio_audio_en;                    // PH3  audio amplifier enable
