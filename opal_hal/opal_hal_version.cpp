// Device identity: the OTP blocks and the unique id, read once.

#include "opal_hal_version.h"

#include <string.h>

#include "lib/opal/core/log.h"
#include "lib/version/version.h"
#include "opal_hal_flash.h"
#include "opal_hal/regs/flash.h"

constexpr const char* kTag = "OpalHalVersion";

namespace {

OpalHalVersionState version_state = {};

constexpr size_t uid_size = 12;
constexpr char model_unknown[] = "Unknown";
// Organisationally unique identifier of the fallback USB MAC address
// (locally administered).
constexpr uint8_t usb_mac_fallback_oui[3] = {0x02, 0x42, 0x52};

// Indexed by block number minus one, so the entries must stay in block order.
constexpr size_t otp_record_size[4] = {sizeof(Otp1Data), sizeof(Otp2Data), sizeof(Otp3Data), sizeof(Otp4Data)};

const uint8_t* otp_block(OpalHalFlashOtpBlock block) {
    return reinterpret_cast<const uint8_t*>(uintptr_t(opal_hal_flash_otp_get_block_address(block)));
}

// Valid: not all 0xFF over the record, the magic, and the block's own number.
bool otp_block_is_valid(OpalHalFlashOtpBlock block) {
    const uint8_t* data = otp_block(block);
    const size_t size = otp_record_size[block - 1];
    bool erased = true;
    for (size_t i = 0; i < size; i++) {
        // A single byte other than 0xFF is enough to count the record as written.
        if (data[i] != 0xFF) erased = false;
    }
    OpalHalFlashOtpHeader header;
    memcpy(&header, data, sizeof(header));
    // The index comparison rejects a well-formed record that sits in another block's place.
    return !erased && header.magic == OPAL_HAL_OTP_MAGIC && header.index == block;
}

uint32_t uid_word(const uint8_t* uid, size_t index) {
    uint32_t word;
    memcpy(&word, uid + 4 * index, sizeof(word));
    return word;
}

const char* validity_text(bool valid) { return valid ? "valid" : "empty"; }

} // namespace

void opal_hal_version_init(void) {
    const uint8_t* uid = reinterpret_cast<const uint8_t*>(uintptr_t(UID_BASE));
    for (size_t i = 0; i < uid_size; i++) {
        version_state.hw_uid[i] = uid[uid_size - 1 - i];
    }

    version_state.otp1_valid = otp_block_is_valid(OpalHalOtpBlockOtp1);
    version_state.otp2_valid = otp_block_is_valid(OpalHalOtpBlockOtp2);
    version_state.otp3_valid = otp_block_is_valid(OpalHalOtpBlockOtp3);
    version_state.otp4_valid = otp_block_is_valid(OpalHalOtpBlockOtp4);

    if (version_state.otp1_valid) {
        Otp1Data otp1;
        memcpy(&otp1, otp_block(OpalHalOtpBlockOtp1), sizeof(otp1));
        memcpy(version_state.model_code, otp1.hw_model, sizeof(otp1.hw_model));
        version_state.model_code[sizeof(otp1.hw_model)] = '\0';
        memcpy(version_state.usb_mac, otp1.u5_usb_mac, sizeof(version_state.usb_mac));
    } else {
        memcpy(version_state.model_code, model_unknown, sizeof(model_unknown));
        const uint32_t word0 = uid_word(uid, 0);
        const uint32_t word1 = uid_word(uid, 1);
        memcpy(version_state.usb_mac, usb_mac_fallback_oui, sizeof(usb_mac_fallback_oui));
        version_state.usb_mac[3] = uint8_t(word0 >> 16);
        version_state.usb_mac[4] = uint8_t(word0);
        version_state.usb_mac[5] = uint8_t(word1 >> 16);
    }

    OPAL_LOG_I(kTag, "OTP1: %s, OTP2: %s, OTP3: %s, OTP4: %s", validity_text(version_state.otp1_valid),
        validity_text(version_state.otp2_valid), validity_text(version_state.otp3_valid),
        validity_text(version_state.otp4_valid));
}

const OpalHalVersionState* opal_hal_version_get_state(void) { return &version_state; }

uint8_t opal_hal_version_get_hw_target(void) {
    if (version_state.otp1_valid) {
        Otp1Data otp1;
        memcpy(&otp1, otp_block(OpalHalOtpBlockOtp1), sizeof(otp1));
        return otp1.hw_target;
    }
    return version_get_target(version_get());
}

// With block 1 invalid, the compared target comes from the build's version record, not from the
// device.
bool opal_hal_version_check_target_match(void) { return opal_hal_version_get_hw_target() == BRAMBLE_HW_TARGET; }
