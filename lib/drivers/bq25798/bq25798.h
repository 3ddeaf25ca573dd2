// Register driver of the BQ25798 buck-boost battery charger on I2C1.
//
// Rule: the caller holds the bus (opal_hal_i2c_acquire) around every call;
// each function is one short group of register transfers. A null handle or
// null output is a failed check. Unless a function says otherwise, it returns
// true when every bus transfer was acknowledged and finished in time, false
// when one was not (an absent or unpowered charger).
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct OpalHalI2cBusHandle OpalHalI2cBusHandle;

// 8-bit form of the charger's address (7-bit 0x6B).
constexpr uint8_t kBq25798Address = 0xD6;
// Every transfer gives up after this long.
constexpr uint32_t kBq25798TimeoutMs = 50;

typedef enum : uint8_t {
    Bq25798ChargerStatusVbusStatNoInput = 0,
    Bq25798ChargerStatusVbusStatSdp = 1,
    Bq25798ChargerStatusVbusStatCdp = 2,
    Bq25798ChargerStatusVbusStatDcp = 3,
    Bq25798ChargerStatusVbusStatHVDCP = 4,
    Bq25798ChargerStatusVbusStatUnknown = 5,
    Bq25798ChargerStatusVbusStatNonStandard = 6,
    Bq25798ChargerStatusVbusStatOtg = 7,
    Bq25798ChargerStatusVbusStatNotQualified = 8,
    Bq25798ChargerStatusVbusStatVbus = 11,
    Bq25798ChargerStatusVbusStatBackup = 12,
} Bq25798ChargerStatusVbusStat;

typedef enum : uint8_t {
    Bq25798ChargerStatusChargeStatNot = 0,
    Bq25798ChargerStatusChargeStatTrickle = 1,
    Bq25798ChargerStatusChargeStatPre = 2,
    Bq25798ChargerStatusChargeStatFast = 3,
    Bq25798ChargerStatusChargeStatTaper = 4,
    Bq25798ChargerStatusChargeStatTopOff = 6,
    Bq25798ChargerStatusChargeStatTermination = 7,
} Bq25798ChargerStatusChargeStat;

typedef enum : uint8_t {
    Bq25798ChargerStatusIcoDisabled = 0,
    Bq25798ChargerStatusIcoOptimization = 1,
    Bq25798ChargerStatusIcoMaximum = 2,
} Bq25798ChargerStatusIco;

// Charger Status 0 to 4 (0x1B to 0x1F) as one bit field, bit 0 of 0x1B first.
typedef struct __attribute__((packed)) {
    uint64_t vbus_present : 1;
    uint64_t ac1_present : 1;
    uint64_t ac2_present : 1;
    uint64_t power_good : 1;
    uint64_t reserved_4 : 1;
    uint64_t wd : 1;
    uint64_t vindpm_votg : 1;
    uint64_t iindpm_iotg : 1;
    uint64_t bc1_2_done_stat : 1;
    uint64_t vbus_stat : 4;
    uint64_t chg_stat : 3;
    uint64_t vbat_present_stat : 1;
    uint64_t dpdm_stat : 1;
    uint64_t treg_stat : 1;
    uint64_t reserved_19 : 3;
    uint64_t ico_stat : 2;
    uint64_t reserved_24 : 1;
    uint64_t prechg_timer_stat : 1;
    uint64_t trichg_timer_stat : 1;
    uint64_t chg_timer_stat : 1;
    uint64_t vsys_stat : 1;
    uint64_t adc_done_stat : 1;
    uint64_t acrb1_stat : 1;
    uint64_t acrb2_stat : 1;
    uint64_t ts_hot_stat : 1;
    uint64_t ts_warm_stat : 1;
    uint64_t ts_cool_stat : 1;
    uint64_t ts_cold_stat : 1;
    uint64_t vbat_otg_low_stat : 1;
    uint64_t reserved_37 : 3;
} Bq25798ChargerStatus;
static_assert(sizeof(Bq25798ChargerStatus) == 5);

// FAULT Status 0 and 1 (0x20, 0x21).
typedef struct __attribute__((packed)) {
    uint16_t vac1_ovp : 1;
    uint16_t vac2_ovp : 1;
    uint16_t conv_ocp : 1;
    uint16_t ibat_ocp : 1;
    uint16_t ibus_ocp : 1;
    uint16_t vbat_ovp : 1;
    uint16_t vbus_ovp : 1;
    uint16_t ibat_reg : 1;
    uint16_t reserved_8 : 2;
    uint16_t therm_shut : 1;
    uint16_t reserved_11 : 1;
    uint16_t otg_uvp : 1;
    uint16_t otg_ovp : 1;
    uint16_t vsys_ovp : 1;
    uint16_t vsys_short : 1;
} Bq25798ChargerFault;
static_assert(sizeof(Bq25798ChargerFault) == 2);

// Interrupt flags (Charger Flag 0 to 3, 0x22 in the low byte).
typedef enum : uint32_t {
    Bq25798ChargerFlagVbusPresent = 0x1,
    Bq25798ChargerFlagAC1Present = 0x2,
    Bq25798ChargerFlagAC2Present = 0x4,
    Bq25798ChargerFlagPowerGood = 0x8,
    Bq25798ChargerFlagPoorSrc = 0x10,
    Bq25798ChargerFlagWd = 0x20,
    Bq25798ChargerFlagVindpmVotg = 0x40,
    Bq25798ChargerFlagIindpmIotg = 0x80,
    Bq25798ChargerFlagBC12Done = 0x100,
    Bq25798ChargerFlagVbatPresent = 0x200,
    Bq25798ChargerFlagThermReg = 0x400,
    Bq25798ChargerFlagVbusStatus = 0x1000,
    Bq25798ChargerFlagICOStatus = 0x4000,
    Bq25798ChargerFlagChargeStatus = 0x8000,
    Bq25798ChargerFlagTopOffTmr = 0x10000,
    Bq25798ChargerFlagPreChgTmr = 0x20000,
    Bq25798ChargerFlagTrickleChgTmr = 0x40000,
    Bq25798ChargerFlagFastChgTmr = 0x80000,
    Bq25798ChargerFlagVsysMinReg = 0x100000,
    Bq25798ChargerFlagAdcDone = 0x200000,
    Bq25798ChargerFlagDpDmDone = 0x400000,
    Bq25798ChargerFlagTsHot = 0x1000000,
    Bq25798ChargerFlagTsWarm = 0x2000000,
    Bq25798ChargerFlagTsCool = 0x4000000,
    Bq25798ChargerFlagTsCold = 0x8000000,
    Bq25798ChargerFlagVbatOtgLow = 0x10000000,
} Bq25798ChargerFlag;

typedef struct {
    uint16_t bat_v;     // mV
    int16_t bat_i;      // mA, positive while charging
    uint16_t usb_v;     // mV
    uint16_t usb_i;     // mA
    uint16_t sys_v;     // mV
    float temp_bat_pct; // the TS input, percent of REGN
    float temp_charger; // die temperature, degrees C
} Bq25798AdcValues;

typedef enum : uint8_t {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2,   // ship mode
    Bq25798PowerReset = 3, // system power cycle
} Bq25798PowerSwitch;

// Reads the part information and logs it: true only when the read succeeded
// and the part number is the BQ25798's.
bool bq25798_init(OpalHalI2cBusHandle* handle);
// The same identification without a log line, for asking again and again
// after a charger that does not answer.
bool bq25798_is_present(OpalHalI2cBusHandle* handle);
// Returns every register to its reset default.
bool bq25798_reset(OpalHalI2cBusHandle* handle);
// Watchdog off, only VBUS-present changes interrupt, ADC continuous, no
// external current limit, thermistor and battery-FET settings, 500 mA input.
// Returns true (a failed step shows in the next status read).
bool bq25798_set_cfg(OpalHalI2cBusHandle* handle);
bool bq25798_adc_enable(OpalHalI2cBusHandle* handle, bool enable);
bool bq25798_get_charger_status(OpalHalI2cBusHandle* handle, Bq25798ChargerStatus* status);
bool bq25798_get_charger_fault(OpalHalI2cBusHandle* handle, Bq25798ChargerFault* fault);
// Reading clears the flags in the charger.
bool bq25798_get_charger_irq_flags(OpalHalI2cBusHandle* handle, uint32_t* flags);
bool bq25798_get_adc_values(OpalHalI2cBusHandle* handle, Bq25798AdcValues* values);
// Above 3300 mA is a failed check. Returns true.
bool bq25798_set_input_current_limit(OpalHalI2cBusHandle* handle, uint32_t current_ma);
// Above 5000 mA is a failed check.
bool bq25798_set_charge_current_limit(OpalHalI2cBusHandle* handle, uint32_t current_ma);
// Above 4200 mV is a failed check.
bool bq25798_set_charge_voltage_limit(OpalHalI2cBusHandle* handle, uint32_t voltage_mv);
bool bq25798_charge_enable(OpalHalI2cBusHandle* handle, bool enable);
// A mode above Bq25798PowerReset is a failed check.
bool bq25798_power_switch(OpalHalI2cBusHandle* handle, Bq25798PowerSwitch mode);
