// Device identity from the OTP blocks and the unique id.
//
// Rule: the identity is read once, by opal_hal_version_init before the
// kernel starts, and never changes; empty or invalid blocks are replaced by
// fallbacks (model "Unknown", a MAC from the unique id, the build's target).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define OPAL_HAL_OTP_MAGIC 0x3713u

// Every OTP block begins with this header; multi-byte fields are little-endian.
typedef struct __attribute__((packed)) {
    uint16_t magic;  // OPAL_HAL_OTP_MAGIC
    uint8_t index;   // the block's own number, 1 to 4
    uint8_t version; // layout version, not checked
} OpalHalFlashOtpHeader;

typedef struct __attribute__((packed)) {
    OpalHalFlashOtpHeader header;
    uint32_t hw_timestamp; // production time stamp
    uint8_t u5_usb_mac[6];
    char hw_model[8]; // no terminator
    uint8_t hw_version;
    uint8_t hw_target;
    uint8_t hw_body;
    uint8_t hw_connect;
} Otp1Data;

typedef enum : uint8_t {
    OpalHalVersionColorUnknown = 0,
    OpalHalVersionColorWhite = 1,
} OpalHalVersionColor;

typedef struct __attribute__((packed)) {
    OpalHalFlashOtpHeader header;
    uint32_t hw_timestamp_qc; // quality-control time stamp
    uint8_t hw_color;         // OpalHalVersionColor
    uint8_t hw_region;
} Otp2Data;

typedef enum : uint8_t {
    OpalHalVersionKeyCurveNone = 0,
    OpalHalVersionKeyCurveSecp224r1 = 1,
} OpalHalVersionKeyCurve;

typedef struct __attribute__((packed)) {
    OpalHalFlashOtpHeader header;
    uint8_t hw_otp3_curve; // OpalHalVersionKeyCurve
    uint8_t hw_otp3_pkey[56];
} Otp3Data;

typedef struct __attribute__((packed)) {
    OpalHalFlashOtpHeader header;
    uint8_t hw_otp4_mcu_uid[12];
    uint8_t hw_otp1_signature[56];
    uint8_t hw_otp2_signature[56];
} Otp4Data;

static_assert(sizeof(Otp1Data) == 26 && sizeof(Otp2Data) == 10, "OTP record sizes are fixed");
static_assert(sizeof(Otp3Data) == 61 && sizeof(Otp4Data) == 128, "OTP record sizes are fixed");

typedef struct {
    bool otp1_valid;
    bool otp2_valid;
    bool otp3_valid;
    bool otp4_valid;
    char model_code[9]; // 8 characters and a terminator, or "Unknown"
    uint8_t usb_mac[6];
    uint8_t hw_uid[12]; // the unique id, last byte first
} OpalHalVersionState;

// Reads the identity; logs "OTP1: %s, OTP2: %s, OTP3: %s, OTP4: %s" with
// "valid" or "empty" for each block.
void opal_hal_version_init(void);
// The identity read by opal_hal_version_init.
const OpalHalVersionState* opal_hal_version_get_state(void);
// hw_target of block 1 when it is valid, else the build's version record target.
uint8_t opal_hal_version_get_hw_target(void);
// True when the device's hardware target is this build's (BRAMBLE_HW_TARGET).
bool opal_hal_version_check_target_match(void);
