// The boot record in backup SRAM.

#include "opal_hal_nvm.h"

#include <string.h>

#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "opal_hal_bus.h"
#include "opal_hal_debug.h"
#include "opal_hal/regs/memory_map.h"
#include "opal_hal/regs/pwr.h"

// Validates the boot record in place and sets logging and low-power debugging from it. The
// accessors read backup SRAM directly with no cached copy, so the early init has to run before
// their answers mean anything.
constexpr const char* kTag = "OpalHalNvm";

namespace {

NvmData* nvm_record() { return reinterpret_cast<NvmData*>(uintptr_t(BKPSRAM_BASE)); }

} // namespace

void opal_hal_nvm_init_early(void) {
    opal_hal_bus_enable(OpalHalBusPWR);
    // Backup-domain writes are ignored until DBP is set, so the loop waits for it before the
    // record may be rewritten.
    PWR->DBPR |= PWR_DBPR_DBP;
    while (!(PWR->DBPR & PWR_DBPR_DBP)) {}

    const NvmData* record = nvm_record();
    if (record->header.magic != OPAL_HAL_NVM_MAGIC || record->header.version != OPAL_HAL_NVM_VERSION) {
        opal_hal_nvm_reset();
    }

    if (opal_hal_nvm_is_flag_set(OpalHalNvmFlagDebug)) {
        opal_hal_debug_enable();
        opal_log_set_level(OpalLogLevelDebug);
    } else {
        opal_hal_debug_disable();
        opal_log_set_level(OpalLogLevelDefault);
    }
}

void opal_hal_nvm_init(void) { OPAL_LOG_I(kTag, "Init OK"); }

void opal_hal_nvm_reset(void) {
    NvmData* record = nvm_record();
    // This also wipes fault_data and switch_pos, which other images keep here.
    memset(record, 0, sizeof(*record));
    record->header.magic = OPAL_HAL_NVM_MAGIC;
    record->header.version = OPAL_HAL_NVM_VERSION;
    record->flags = 0;
    record->boot_mode = OpalHalNvmBootModeNormal;
}

bool opal_hal_nvm_is_flag_set(OpalHalNvmFlag flag) {
    // Keeps the shift within the defined bits; flag 2 tests mask 0x4.
    opal_check(flag < OpalHalNvmFlagCount);
    return (nvm_record()->flags & (1u << flag)) != 0;
}

OpalHalNvmBootMode opal_hal_nvm_get_boot_mode(void) { return OpalHalNvmBootMode(nvm_record()->boot_mode); }
