// Register driver of the BQ25798 buck-boost battery charger on I2C1.
#include "bq25798.h"

#include <string.h>

#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "opal_hal/opal_hal_i2c.h"

namespace {

// Each public call turns into one or a few I2C register transfers, all addressed to the same chip
// with the same 50 ms timeout. Whole registers are written directly, while registers whose other
// bits must survive go through update8. The driver keeps no copy of the charger's state, so every
// getter reads the chip again. Because bq25798_reset puts the registers back to their defaults,
// the settings made by bq25798_set_cfg and the limit setters have to be applied again after it.
constexpr const char* kTag = "bq25798";

// Register addresses.
constexpr uint8_t kRegChargeVoltageLimit = 0x01;
constexpr uint8_t kRegChargeCurrentLimit = 0x03;
constexpr uint8_t kRegInputCurrentLimit = 0x06;
constexpr uint8_t kRegTerminationControl = 0x09;
constexpr uint8_t kRegChargerControl0 = 0x0F;
constexpr uint8_t kRegChargerControl1 = 0x10;
constexpr uint8_t kRegChargerControl2 = 0x11;
constexpr uint8_t kRegChargerControl3 = 0x12;
constexpr uint8_t kRegChargerControl5 = 0x14;
constexpr uint8_t kRegNtcControl0 = 0x17;
constexpr uint8_t kRegNtcControl1 = 0x18;
constexpr uint8_t kRegChargerStatus0 = 0x1B;
constexpr uint8_t kRegFaultStatus0 = 0x20;
constexpr uint8_t kRegChargerFlag0 = 0x22;
constexpr uint8_t kRegChargerMask0 = 0x28;
constexpr uint8_t kRegAdcControl = 0x2E;
constexpr uint8_t kRegIbusAdc = 0x31;
constexpr uint8_t kRegVbatAdc = 0x3B;
constexpr uint8_t kRegPartInformation = 0x48;

// Field values.
constexpr uint8_t kRegRst = 0x40;         // Termination Control: REG_RST
constexpr uint8_t kEnChg = 1u << 5;       // Charger Control 0
constexpr uint8_t kWdRst = 1u << 3;       // Charger Control 1
constexpr uint8_t kWatchdogMask = 0x07;   // Charger Control 1: WATCHDOG
constexpr uint8_t kPfmFwdDis = 1u << 4;   // Charger Control 3
constexpr uint8_t kEnExtIlim = 1u << 1;   // Charger Control 5
constexpr uint8_t kEnIbat = 1u << 5;      // Charger Control 5
constexpr uint8_t kSfetPresent = 1u << 7; // Charger Control 5
constexpr uint8_t kSdrvDlyNone = 1u << 0; // Charger Control 2
constexpr uint8_t kSdrvCtrlMask = 0x06;   // Charger Control 2: SDRV_CTRL
constexpr uint8_t kAdcContinuous = 0x80;  // ADC_EN, continuous, 15 bits, no averaging
constexpr uint8_t kPartNumberMask = 0x38;
constexpr uint8_t kPartNumberBq25798 = 0x18; // PN = 3
constexpr uint8_t kNtcControl0 = 0x72;       // JEITA_ISETC 1, JEITA_ISETH 2, JEITA_VSET 3
constexpr uint8_t kNtcControl1 = 0x34;       // BHOT 1, TS_WARM 3
// Only the VBUS-present change interrupts.
constexpr uint8_t kMasks[4] = {0xFE, 0xFF, 0xFF, 0xFF};
constexpr uint32_t kInputCurrentDefaultMa = 500;

// This is 100 / 1024 rounded, so a raw thermistor reading of 512 becomes about 50 percent.
constexpr float kTsPercentPerLsb = 0.0976563f;
constexpr float kTdieDegreesPerLsb = 0.5f;

// These bounds also keep the register codes inside their masks: 5000 mA / 10 = 500 fits the nine
// bits of 0x1FF, and 4200 mV / 10 = 420 fits the eleven bits of 0x7FF. Recheck the masks before
// raising a bound.
constexpr uint32_t kInputCurrentMaxMa = 3300;
constexpr uint32_t kChargeCurrentMaxMa = 5000;
constexpr uint32_t kChargeVoltageMaxMv = 4200;

bool read(OpalHalI2cBusHandle* h, uint8_t reg, uint8_t* data, size_t size) {
    return opal_hal_i2c_read_mem(h, kBq25798Address, reg, data, size, kBq25798TimeoutMs);
}

bool read8(OpalHalI2cBusHandle* h, uint8_t reg, uint8_t* value) {
    return opal_hal_i2c_read_reg_8(h, kBq25798Address, reg, value, kBq25798TimeoutMs);
}

bool write8(OpalHalI2cBusHandle* h, uint8_t reg, uint8_t value) {
    return opal_hal_i2c_write_reg_8(h, kBq25798Address, reg, value, kBq25798TimeoutMs);
}

bool write16(OpalHalI2cBusHandle* h, uint8_t reg, uint16_t value) {
    return opal_hal_i2c_write_reg_16(h, kBq25798Address, reg, value, kBq25798TimeoutMs);
}

// Read, change, write; a failed read writes nothing.
bool update8(OpalHalI2cBusHandle* h, uint8_t reg, uint8_t clear, uint8_t set) {
    uint8_t value = 0;
    if (!read8(h, reg, &value)) return false;
    return write8(h, reg, (uint8_t)((value & ~clear) | set));
}

// Multi-byte results arrive high byte first: 0x0D, 0xAC gives 0x0DAC = 3500.
uint16_t be16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

} // namespace

namespace {

// The part information register; false when the read failed.
bool read_part(OpalHalI2cBusHandle* handle, uint8_t* part) { return read8(handle, kRegPartInformation, part); }

bool part_is_bq25798(uint8_t part) { return (part & kPartNumberMask) == kPartNumberBq25798; }

} // namespace

bool bq25798_init(OpalHalI2cBusHandle* handle) {
    opal_check(handle);
    uint8_t part = 0;
    bool ok = read_part(handle, &part);
    OPAL_LOG_I(kTag, "ret: %u pn: %u rev: %u", ok ? 1u : 0u, (unsigned)((part >> 3) & 7u), (unsigned)(part & 7u));
    return ok && part_is_bq25798(part);
}

bool bq25798_is_present(OpalHalI2cBusHandle* handle) {
    opal_check(handle);
    uint8_t part = 0;
    return read_part(handle, &part) && part_is_bq25798(part);
}

bool bq25798_reset(OpalHalI2cBusHandle* handle) {
    opal_check(handle);
    return write8(handle, kRegTerminationControl, kRegRst);
}

bool bq25798_set_cfg(OpalHalI2cBusHandle* handle) {
    opal_check(handle);
    update8(handle, kRegChargerControl1, kWatchdogMask, kWdRst);
    for (uint8_t i = 0; i < 4; i++) write8(handle, (uint8_t)(kRegChargerMask0 + i), kMasks[i]);
    write8(handle, kRegAdcControl, kAdcContinuous);
    write8(handle, kRegChargerControl2, 0x00);
    update8(handle, kRegChargerControl3, 0, kPfmFwdDis);
    update8(handle, kRegChargerControl5, kEnExtIlim, kEnIbat | kSfetPresent);
    write8(handle, kRegNtcControl0, kNtcControl0);
    write8(handle, kRegNtcControl1, kNtcControl1);
    bq25798_set_input_current_limit(handle, kInputCurrentDefaultMa);
    return true;
}

bool bq25798_adc_enable(OpalHalI2cBusHandle* handle, bool enable) {
    opal_check(handle);
    // Both cases replace the whole register, so a setting added to kAdcContinuous is lost on
    // disable and comes back on the next enable.
    return write8(handle, kRegAdcControl, enable ? kAdcContinuous : 0x00);
}

bool bq25798_get_charger_status(OpalHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
    opal_check(handle && status);
    uint8_t raw[sizeof(Bq25798ChargerStatus)] = {};
    bool ok = read(handle, kRegChargerStatus0, raw, sizeof(raw));
    // The raw bytes are laid over the bit field, which works because the struct is packed to
    // exactly the five registers read and its first member is the lowest bit of the first byte.
    // The copy also happens after a failed read, so check the result before using the fields.
    memcpy(status, raw, sizeof(raw));
    return ok;
}

bool bq25798_get_charger_fault(OpalHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
    opal_check(handle && fault);
    uint8_t raw[sizeof(Bq25798ChargerFault)] = {};
    bool ok = read(handle, kRegFaultStatus0, raw, sizeof(raw));
    memcpy(fault, raw, sizeof(raw));
    return ok;
}

bool bq25798_get_charger_irq_flags(OpalHalI2cBusHandle* handle, uint32_t* flags) {
    opal_check(handle && flags);
    uint8_t raw[4] = {};
    // Unlike the measurements, these four bytes are joined low byte first, so bit 0 of the second
    // register becomes 0x100, matching Bq25798ChargerFlagBC12Done.
    bool ok = read(handle, kRegChargerFlag0, raw, sizeof(raw));
    *flags = (uint32_t)raw[0] | ((uint32_t)raw[1] << 8) | ((uint32_t)raw[2] << 16) | ((uint32_t)raw[3] << 24);
    return ok;
}

bool bq25798_get_adc_values(OpalHalI2cBusHandle* handle, Bq25798AdcValues* values) {
    opal_check(handle && values);
    uint8_t bus[6] = {};
    if (!read(handle, kRegIbusAdc, bus, sizeof(bus))) return false;
    values->usb_i = be16(bus);
    values->bat_i = (int16_t)be16(bus + 2);
    values->usb_v = be16(bus + 4);
    uint8_t bat[8] = {};
    bool ok = read(handle, kRegVbatAdc, bat, sizeof(bat));
    values->bat_v = be16(bat);
    values->sys_v = be16(bat + 2);
    values->temp_bat_pct = (float)be16(bat + 4) * kTsPercentPerLsb;
    values->temp_charger = (float)(int16_t)be16(bat + 6) * kTdieDegreesPerLsb;
    return ok;
}

bool bq25798_set_input_current_limit(OpalHalI2cBusHandle* handle, uint32_t current_ma) {
    opal_check(handle);
    opal_check(current_ma <= kInputCurrentMaxMa);
    // The register counts in 10 mA steps and the division rounds down: 500 mA is sent as 50, and
    // 509 mA gives the same code.
    write16(handle, kRegInputCurrentLimit, (uint16_t)(current_ma / 10));
    return true;
}

bool bq25798_set_charge_current_limit(OpalHalI2cBusHandle* handle, uint32_t current_ma) {
    opal_check(handle);
    opal_check(current_ma <= kChargeCurrentMaxMa);
    return write16(handle, kRegChargeCurrentLimit, (uint16_t)((current_ma / 10) & 0x1FFu));
}

bool bq25798_set_charge_voltage_limit(OpalHalI2cBusHandle* handle, uint32_t voltage_mv) {
    opal_check(handle);
    opal_check(voltage_mv <= kChargeVoltageMaxMv);
    return write16(handle, kRegChargeVoltageLimit, (uint16_t)((voltage_mv / 10) & 0x7FFu));
}

bool bq25798_charge_enable(OpalHalI2cBusHandle* handle, bool enable) {
    opal_check(handle);
    return update8(handle, kRegChargerControl0, kEnChg, enable ? kEnChg : 0);
}

bool bq25798_power_switch(OpalHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
    opal_check(handle);
    opal_check((uint8_t)mode <= Bq25798PowerReset);
    // Both the mode field and the delay bit are cleared first, so no bit of an earlier mode
    // remains. Bq25798PowerOff (2) gives (2 << 1) | 1 = 0x05.
    return update8(handle, kRegChargerControl2, (uint8_t)(kSdrvCtrlMask | kSdrvDlyNone),
        (uint8_t)(kSdrvDlyNone | ((uint8_t)mode << 1)));
}
