// The boot record in backup SRAM: boot mode and flags shared with the
// device's other images.
#pragma once

#include <stdint.h>

typedef enum : uint32_t {
    OpalHalNvmFlagDebug = 0,
    OpalHalNvmFlagDetailedFilename = 1,
    OpalHalNvmFlagStorageFormatInternal = 2,
    OpalHalNvmFlagRebootIntoShippingMode = 3,
    OpalHalNvmFlagCount = 4,
} OpalHalNvmFlag;

typedef enum : uint8_t {
    OpalHalNvmBootModeNormal = 0,
    OpalHalNvmBootModeUpdate = 1,
} OpalHalNvmBootMode;

bool opal_hal_nvm_is_flag_set(OpalHalNvmFlag flag);
OpalHalNvmBootMode opal_hal_nvm_get_boot_mode(void);
