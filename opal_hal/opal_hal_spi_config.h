// The device's SPI buses: SPI1 with the back display's handle, and SPI2.
#pragma once

#include "opal_hal_spi.h"

extern OpalHalSpiBus opal_hal_spi_bus_1;
extern OpalHalSpiBus opal_hal_spi_bus_2;
extern OpalHalSpiBusHandle opal_hal_spi_bus_handle_back_display;
// Master, transmit only, 8 bits, mode 3 (clock idle high, second edge),
// software slave select, kernel clock / 2, MSB first, no CRC.
extern const OpalHalSpiBusCfg opal_hal_spi_preset_back_display;

// Bus Init for SPI1 and SPI2 (their mutexes), handle Init for the back display.
void opal_hal_spi_config_init_early(void);
// Logs "Init OK".
void opal_hal_spi_config_init(void);
