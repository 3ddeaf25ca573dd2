// The device's I2C bus (I2C1, the charger's) and its handle.
#pragma once

#include "opal_hal_i2c.h"

extern OpalHalI2cBus opal_hal_i2c_bus_1;
extern OpalHalI2cBusHandle opal_hal_i2c_handle_1;

// Creates the bus mutex (before the kernel runs); no handle holds the bus.
void opal_hal_i2c_init_early(void);
// Frees the bus mutex.
void opal_hal_i2c_deinit_early(void);
// Logs "Init OK".
void opal_hal_i2c_init(void);
