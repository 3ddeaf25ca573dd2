// The charger driver's register calls, carried straight to the charger
// model's byte interface: a bus with the BQ25798 alone on it, for tests of
// the driver's register traffic without a whole virtual device.
#include <cstddef>
#include <cstdint>

#include "lib/drivers/bq25798/bq25798.h"
#include "sim/models/bq25798/sim_bq25798.h"

namespace {

constexpr uint8_t kAddress = 0xD6;

bool write_bytes(uint8_t address, const uint8_t* data, size_t size) {
    if (address != kAddress || !sim_bq25798_i2c_start(false)) return false;
    for (size_t i = 0; i < size; i++)
        if (!sim_bq25798_i2c_write(data[i])) return false;
    sim_bq25798_i2c_stop();
    return true;
}

} // namespace

bool opal_hal_i2c_read_mem(
    OpalHalI2cBusHandle*, uint8_t address, uint8_t start_reg, uint8_t* data, size_t length, uint32_t) {
    if (!write_bytes(address, &start_reg, 1) || !sim_bq25798_i2c_start(true)) return false;
    for (size_t i = 0; i < length; i++) data[i] = sim_bq25798_i2c_read();
    sim_bq25798_i2c_stop();
    return true;
}

bool opal_hal_i2c_read_reg_8(
    OpalHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data, uint32_t timeout) {
    return opal_hal_i2c_read_mem(handle, address, reg, data, 1, timeout);
}

bool opal_hal_i2c_write_reg_8(OpalHalI2cBusHandle*, uint8_t address, uint8_t reg, uint8_t data, uint32_t) {
    uint8_t bytes[2] = {reg, data};
    return write_bytes(address, bytes, 2);
}

bool opal_hal_i2c_write_reg_16(OpalHalI2cBusHandle*, uint8_t address, uint8_t reg, uint16_t data, uint32_t) {
    uint8_t bytes[3] = {reg, (uint8_t)(data >> 8), (uint8_t)data};
    return write_bytes(address, bytes, 3);
}
