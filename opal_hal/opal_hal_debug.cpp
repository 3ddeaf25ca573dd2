// Debug support in low-power modes, through the MCU debug unit.

#include "opal_hal_debug.h"

#include "opal_hal/regs/dbgmcu.h"

void opal_hal_debug_enable(void) { DBGMCU->CR |= DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY; }

void opal_hal_debug_disable(void) { DBGMCU->CR &= ~(DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY); }
