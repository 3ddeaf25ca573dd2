// SD/MMC host on SDMMC1. This first version answers "no card": bring-up
// fails and every transfer is refused, so the disk glue reports "not ready".

#include "opal_hal_sdmmc.h"

#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"

namespace {

constexpr const char* TAG = "OpalHalSDMMC";

OpalHalSdInfo g_info{};
bool g_card_alive = false;

} // namespace

void opal_hal_sdmmc_init(bool have_rtos) {
    (void)have_rtos;
    g_card_alive = false;
    OPAL_LOG_I(TAG, "Init OK");
}

bool opal_hal_sdmmc_init_card(void) {
    g_card_alive = false;
    OPAL_LOG_E(TAG, "SD card init failed");
    return false;
}

bool opal_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t first, uint32_t count, size_t timeout_ms) {
    (void)first;
    (void)timeout_ms;
    if (count == 0) return true;
    opal_check(buffer != nullptr);
    return false;
}

bool opal_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t first, uint32_t count, size_t timeout_ms) {
    (void)first;
    (void)timeout_ms;
    if (count == 0) return true;
    opal_check(buffer != nullptr);
    return false;
}

bool opal_hal_sdmmc_get_card_info(OpalHalSdInfo* info) {
    opal_check(info != nullptr);
    *info = g_info;
    return true;
}

bool opal_hal_sd_alive(void) { return g_card_alive; }
