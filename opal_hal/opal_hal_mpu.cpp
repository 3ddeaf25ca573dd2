// Memory protection unit regions.
//
// Every region change runs with the MPU off, so no access ever sees a
// half-programmed region; the default memory map stays on for privileged
// code (control value 5).

#include "opal_hal_mpu.h"

#include "lib/opal/core/check.h"
#include "lib/opal/core/log.h"
#include "opal_hal/regs/core_cm33.h"
#include "opal_hal/regs/mpu.h"

// Turns stray writes into memory faults using two MPU regions: a fixed one over address zero,
// programmed at init, and one that follows the running thread's stack. Both go through one helper
// that rewrites a whole region between barriers.
constexpr const char* kTag = "MPU";

namespace {

constexpr uint32_t mpu_region_align = 32;
constexpr uint32_t mpu_null_guard_size = 0x100000;
constexpr uint32_t mpu_stack_guard_size = 32;
constexpr uint32_t mpu_attributes_null = 0x00;
constexpr uint32_t mpu_attributes_stack = 0x02;

void mpu_region_set(OpalHalMpuRegion region, uint32_t address, uint32_t size, uint32_t access, bool execute_never) {
    opal_assert(address % mpu_region_align == 0);
    // The limit is inclusive, so size 0 at address 0 would wrap it to the top of memory.
    opal_assert(size != 0 && size % mpu_region_align == 0);
    __DMB();
    MPU->CTRL = 0;
    MPU->RNR = region;
    MPU->RBAR = (address & MPU_RBAR_ADDR_Msk) | (access << MPU_RBAR_AP_Pos) | (execute_never ? MPU_RBAR_XN : 0);
    MPU->RLAR = ((address + size - 1u) & MPU_RLAR_LIMIT_Msk) | MPU_RLAR_EN;
    MPU->CTRL = MPU_CTRL_PRIVDEFENA | MPU_CTRL_ENABLE;
    // Without these barriers the next instructions could still run under the old map.
    __DSB();
    __ISB();
}

} // namespace

void opal_hal_mpu_init(void) {
    // One byte per index: 0x00 at shift 0 and 0x02 at shift 8 give 0x0200.
    MPU->MAIR0 = (mpu_attributes_null << (8 * OpalHalMpuAttributesIndexNull)) |
                 (mpu_attributes_stack << (8 * OpalHalMpuAttributesIndexStack));
    mpu_region_set(OpalHalMpuRegionNull, 0, mpu_null_guard_size, MPU_RBAR_AP_RO_PRIV, true);
    OPAL_LOG_I(kTag, "Initialization successful");
}

void opal_hal_mpu_set_stack_protection(uint32_t* stack) {
    // Rounding up keeps the guard off memory below the stack: 0x20000404 becomes 0x20000420.
    const uint32_t start = uint32_t(uintptr_t(stack) + mpu_region_align - 1u) & ~(mpu_region_align - 1u);
    mpu_region_set(OpalHalMpuRegionStack, start, mpu_stack_guard_size, MPU_RBAR_AP_RO_ANY, false);
}
