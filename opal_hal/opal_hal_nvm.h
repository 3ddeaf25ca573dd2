// The boot record in backup SRAM: boot mode and flags that survive resets.
//
// Rule: the layout is shared with the device's other images and never
// changes; a record with a wrong magic or version is reset to defaults
// (boot mode normal, every flag clear) without notice.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define OPAL_HAL_NVM_MAGIC 0xB00B0005u
#define OPAL_HAL_NVM_VERSION 1u

typedef enum : uint8_t {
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

typedef struct {
    uint32_t magic;   // OPAL_HAL_NVM_MAGIC
    uint32_t version; // OPAL_HAL_NVM_VERSION
} NvmHeader;

// 24 bytes at the start of backup SRAM.
typedef struct {
    NvmHeader header;
    uint32_t flags;    // bit n = OpalHalNvmFlag n
    uint8_t boot_mode; // OpalHalNvmBootMode
    uint8_t padding[3];
    uint32_t fault_data; // kept for other images
    uint32_t switch_pos; // kept for other images
} NvmData;

static_assert(sizeof(NvmData) == 24, "the boot record layout is fixed");

// Opens the backup domain, checks the record, applies the debug flag: Debug
// log level and debugging in low-power modes when set, Default otherwise.
void opal_hal_nvm_init_early(void);
// Logs "Init OK".
void opal_hal_nvm_init(void);
// The record to its defaults: magic, version, no flags, boot mode normal.
void opal_hal_nvm_reset(void);

// A flag at or above OpalHalNvmFlagCount is a failed check.
bool opal_hal_nvm_is_flag_set(OpalHalNvmFlag flag);
OpalHalNvmBootMode opal_hal_nvm_get_boot_mode(void);
